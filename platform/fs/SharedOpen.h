#pragma once

// Opening a file for reading with a Windows share mode: a holder that does not share reading
// makes every other open of the file fail with 32 (ERROR_SHARING_VIOLATION), and an open that
// does not share reading fails with 32 while anyone else has the file open through this call.
//
//   FileDescriptor fd = OpenForReading(L"C:\\data\\a.bin", FileShare::Read);
//   if (!fd.Valid()) ... GetLastError(): 2 missing, 5 a folder, 32 held without read sharing
//
// Stand-in: Linux has no share modes. An advisory lock of the open file stands for one
// (flock: shared when reading is shared, exclusive otherwise) and lives as long as the
// descriptor; only opens made through this call see each other. Write and delete sharing are
// not enforced. Windows-form paths are mapped through the volume table; a path starting with '/'
// is taken as native.

#include "platform/fs/FileDescriptor.h"

#include <cstdint>
#include <string_view>

namespace Morvane::Platform::Fs {

// FILE_SHARE_* by their numbers.
namespace FileShare {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t Read = 0x1;
inline constexpr std::uint32_t Write = 0x2;
inline constexpr std::uint32_t Delete = 0x4;
}  // namespace FileShare

// An existing file opened read-only; an invalid descriptor with the last error set on failure.
FileDescriptor OpenForReading(std::wstring_view path, std::uint32_t shareMode);

}  // namespace Morvane::Platform::Fs
