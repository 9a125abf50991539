#pragma once

// Uses of platform facilities that are still being written, one small function each, so that
// switching to the real call touches one place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Platform::ProcessPending {

// Stores the Win32 code of the errno value as the calling thread's last error; returns it.
std::uint32_t FailWithErrno(int errnoValue) noexcept;
// Stores a Win32 code as the calling thread's last error; returns it.
std::uint32_t FailWith(std::uint32_t code) noexcept;
std::uint32_t LastError() noexcept;

// Wide text of UTF-8 bytes (invalid bytes become U+FFFD).
std::wstring WideOf(std::string_view utf8);

// The Windows-form path of a native absolute path through the drive table.
std::optional<std::wstring> WindowsPathOf(const std::filesystem::path& nativePath);

}  // namespace Morvane::Platform::ProcessPending

#include "platform/process/FileVersionInfo.h"

#include <vector>

namespace Morvane::Platform::ProcessPending {

// The native file of a Windows-form path; a native absolute path stays as it is.
std::optional<std::filesystem::path> NativePathOf(std::wstring_view path);
// Windows paths compared without regard to letter case or the kind of separator.
bool SamePath(std::wstring_view a, std::wstring_view b);
// The entries of the file-version table, and adding one.
std::vector<FileVersionRecord> FileVersionRecords();
std::uint32_t StoreFileVersionRecord(const FileVersionRecord& record);

}  // namespace Morvane::Platform::ProcessPending
