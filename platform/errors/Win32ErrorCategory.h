#pragma once

// A std::error_category for Win32 error codes, so that a std::system_error carries the code
// and its text: what() ends in "<message> (Win32 error code = N)".
//
//   throw std::system_error(static_cast<int>(GetLastError()), Win32ErrorCategory());

#include <system_error>

namespace Morvane::Platform {

const std::error_category& Win32ErrorCategory() noexcept;

}  // namespace Morvane::Platform
