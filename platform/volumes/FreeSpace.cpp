#include "platform/volumes/FreeSpace.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"

namespace Morvane::Platform::Volumes {

std::uint32_t GetDiskFreeSpace(std::wstring_view rootPath, DiskSpace& space)
{
    const auto native = Fs::ToNativePath(rootPath);
    if (!native) {
        return Error::PathNotFound;
    }
    struct statvfs status {};
    if (::statvfs(native->c_str(), &status) != 0) {
        // A folder that is not there is a path not found, as for any directory on Windows.
        return errno == ENOENT || errno == ENOTDIR ? Error::PathNotFound : Win32ErrorFromErrno(errno);
    }
    space.totalBytes = static_cast<std::uint64_t>(status.f_blocks) * status.f_frsize;
    space.freeBytes = static_cast<std::uint64_t>(status.f_bfree) * status.f_frsize;
    return 0;
}

}  // namespace Morvane::Platform::Volumes
