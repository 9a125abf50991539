#include "platform/fs/OwnedFolder.h"

#include "platform/errors/Win32Error.h"

#include <cerrno>

#include <unistd.h>

namespace Morvane::Platform::Fs {

bool IsOwnedAndClosed(const struct stat& info) noexcept
{
    const bool owner = info.st_uid == 0 || info.st_uid == ::geteuid();
    return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::uint32_t CheckOwnedFolder(const std::filesystem::path& folder)
{
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    return S_ISDIR(info.st_mode) && IsOwnedAndClosed(info) ? Error::Success : Error::AccessDenied;
}

std::uint32_t PrepareOwnedFolder(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), 0755) == 0) {
        // The umask only takes bits away; set the mode that the folder is meant to have.
        if (::chmod(folder.c_str(), 0755) != 0) {
            return Win32ErrorFromErrno(errno);
        }
    } else if (errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    return CheckOwnedFolder(folder);
}

}  // namespace Morvane::Platform::Fs
