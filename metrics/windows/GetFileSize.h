#pragma once

// The size of a file named by a Windows-form path, as the analytics collector asks for it.
//
//   GetFileSize(L"C:\\Tools\\app.exe")   -> 123456
//   GetFileSize(L"C:\\missing.exe")      -> nothing; logs
//       Failed to get file size of: "C:\missing.exe" (generic:2)

#include <cstdint>
#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

// With WOW64 file-system redirection off. Nothing, with the error line, when the path maps to
// no drive, or the file is missing or is no regular file.
std::optional<std::uint64_t> GetFileSize(const std::wstring& path);

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
