/*
 * Examines paths with lstat, so the last element is judged itself and not its target. RemoveLink
 * repeats that test before it unlinks, and reports failures both as its result and as the last
 * error.
 */
#include "platform/fs/Links.h"

#include "platform/errors/Win32Error.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::Fs {

namespace {

// ERROR_NOT_A_REPARSE_POINT
constexpr std::uint32_t NotAReparsePoint = 4390;

}  // namespace

bool IsLink(const std::filesystem::path& nativePath)
{
    struct stat status {};
    return ::lstat(nativePath.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::uint32_t RemoveLink(const std::filesystem::path& nativePath)
{
    struct stat status {};
    if (::lstat(nativePath.c_str(), &status) != 0) {
        return SetLastErrorFromErrno(errno);
    }
    // unlink would delete an ordinary file just as readily, so whatever is no link must be turned
    // away first.
    if (!S_ISLNK(status.st_mode)) {
        SetLastError(NotAReparsePoint);
        return NotAReparsePoint;
    }
    // unlink never follows the last element: the link goes, its target stays.
    if (::unlink(nativePath.c_str()) != 0) {
        return SetLastErrorFromErrno(errno);
    }
    return Error::Success;
}

}  // namespace Morvane::Platform::Fs
