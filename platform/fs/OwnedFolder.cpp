#include "platform/fs/OwnedFolder.h"

#include "platform/errors/Win32Error.h"

#include <cerrno>

#include <unistd.h>

namespace Morvane::Platform::Fs {

std::uint32_t CheckOwnedFolder(const std::filesystem::path& folder)
{
    return CheckTrustedPath(folder, TrustedKind::Folder);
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
