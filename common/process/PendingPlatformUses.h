#pragma once

// Uses of platform facilities that are still being written. Each is one small function, so that
// switching to the platform layer's own call touches one place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Common::Pending {

// The quoted log form of a path: UTF-8 between double quotes, '"' and '&' preceded by '&'.
std::string QuotedForLog(std::wstring_view path);
std::string QuotedPathForLog(const std::filesystem::path& path);

// The native file behind a Windows-form path ("Z:\usr\bin\env" is "/usr/bin/env"); a native
// absolute path stays as it is. Nothing for a path that names no mapped drive.
std::optional<std::filesystem::path> NativePathOf(const std::filesystem::path& path);

}  // namespace Morvane::Dravik::Common::Pending

namespace Morvane::Dravik::Common::Pending {

// Switches the calling thread's file-system redirection off for the life of the object.
class FileSystemRedirectionOff {
public:
    FileSystemRedirectionOff();
    ~FileSystemRedirectionOff();
    FileSystemRedirectionOff(const FileSystemRedirectionOff&) = delete;
    FileSystemRedirectionOff& operator=(const FileSystemRedirectionOff&) = delete;

private:
    void* state_ = nullptr;
};

}  // namespace Morvane::Dravik::Common::Pending

namespace Morvane::Dravik::Common::Pending {

// The bytes of a value under HKLM\<key> (text values as UTF-8, without the terminator); nothing
// when the key or the value is missing. Nothing is logged.
std::optional<std::string> ReadMachineValue(std::wstring_view key, std::wstring_view valueName);

}  // namespace Morvane::Dravik::Common::Pending
