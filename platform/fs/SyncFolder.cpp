/*
 * Opens the folder itself and calls fsync on it; a path that is no folder fails at the open.
 */
#include "platform/fs/SyncFolder.h"

#include "platform/fs/FileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace Morvane::Platform::Fs {

bool SyncFolder(const std::filesystem::path& folder)
{
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.Valid() && ::fsync(fd.Get()) == 0;
}

}  // namespace Morvane::Platform::Fs
