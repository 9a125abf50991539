#pragma once

// The size and free space of a drive, as GetDiskFreeSpaceExW tells them: the drive root is
// mapped through the volume table and the file system holding its native folder is asked.
//
//   DiskSpace space;
//   if (std::uint32_t error = GetDiskFreeSpace(L"C:\\", space); error != 0) { ... Win32 error ... }
//   double gigabytes = space.totalBytes / double(1 << 30);
//
// A root that the volume table does not hold, or whose folder is missing, gives
// ERROR_PATH_NOT_FOUND; another file-system failure gives the Win32 error of its errno.

#include <cstdint>
#include <string_view>

namespace Morvane::Platform::Volumes {

struct DiskSpace {
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;      // free to any user (the total number of free bytes)
};

// 0 on success, else a Win32 error code; `space` is changed only on success.
std::uint32_t GetDiskFreeSpace(std::wstring_view rootPath, DiskSpace& space);

}  // namespace Morvane::Platform::Volumes
