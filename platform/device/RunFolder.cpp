#include "platform/device/RunFolder.h"

#include "platform/MachineRoot.h"
#include "platform/errors/Win32Error.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Morvane::Platform::Device {

std::filesystem::path RunFolder()
{
    return MachineRoot() / "run";
}

std::uint32_t CheckRunFolder()
{
    struct stat status {};
    if (::lstat(RunFolder().c_str(), &status) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    const bool trustedOwner = status.st_uid == ::geteuid() || status.st_uid == 0;
    const bool writableByOthers = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISDIR(status.st_mode) || !trustedOwner || writableByOthers) {
        return Error::AccessDenied;
    }
    return Error::Success;
}

std::uint32_t PrepareRunFolder()
{
    const std::filesystem::path folder = RunFolder();
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    return CheckRunFolder();
}

}  // namespace Morvane::Platform::Device
