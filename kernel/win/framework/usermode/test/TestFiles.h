#pragma once

// File operations of the driver's test tools. Paths are Windows-form (through the drive table) or
// native absolute paths. Failures raise Common::Error code 1 with a readable message and the
// Windows error attached.

#include "kernel/win/framework/usermode/HandleTraits.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Morvane::Kernel::UserMode::Test {

// Access, sharing, disposition and attribute values as Windows numbers them.
namespace FileAccess {
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
}  // namespace FileAccess
namespace FileShare {
inline constexpr std::uint32_t kRead = 0x1;
inline constexpr std::uint32_t kWrite = 0x2;
inline constexpr std::uint32_t kDelete = 0x4;
}  // namespace FileShare
namespace FileDisposition {
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kTruncateExisting = 5;
}  // namespace FileDisposition
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;

// Opens or creates the file. Stand-in: sharing has no Linux counterpart and is not enforced. Raises
// "Failed to create file <path>".
UniqueDescriptor CreateFileHandle(const std::wstring& path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                                  std::uint32_t creationDisposition, std::uint32_t flagsAndAttributes);

// True when the path exists and is not a folder.
bool IsFile(const std::wstring& path);

// True when the file was deleted, false when there was no such file. A missing folder or any other
// failure raises "Failed to delete file <path>".
bool RemoveFile(const std::wstring& path);

// Writes every byte at the descriptor's position, or at the offset when one is given; an empty
// vector writes nothing. Raises "Failed to write to file".
void WriteBytesToFile(int file, const std::vector<std::uint8_t>& bytes, std::optional<off_t> offset = std::nullopt);

// Replaces the file's content with the bytes: written in full to a temporary file beside it and
// renamed into place, so that the file is either the old one or the complete new one.
void WriteFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes, mode_t mode = 0644);

}  // namespace Morvane::Kernel::UserMode::Test
