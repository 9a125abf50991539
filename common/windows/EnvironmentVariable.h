#pragma once

// The value of one environment variable, for callers that treat a missing variable as an error.
//
//   std::wstring data = GetEnvironmentVariableString(L"ProgramData");   // L"C:\\ProgramData"
//   GetEnvironmentVariableString(L"Unset");     // throws std::runtime_error
//
// Names compare case-insensitively and the standard Windows variables have defaults
// (platform/environment/Environment.h). A variable that is unset or empty throws
// std::runtime_error("Failed to get environment variable"); a terminating NUL is dropped.

#include <string>

namespace Morvane::Dravik::Common::Windows {

std::wstring GetEnvironmentVariableString(const std::wstring& name);

}  // namespace Morvane::Dravik::Common::Windows
