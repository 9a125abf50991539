/*
 * Checks a pipe's mode and name, prepares its folders and hands over to Device::OpenUnixListener,
 * stopping at the first failure.
 */
#include "platform/pipe/PipeListener.h"

#include "platform/device/RunFolder.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/OwnedFolder.h"
#include "platform/pipe/PipeName.h"

#include <sys/socket.h>

namespace Morvane::Platform::Pipe {

std::uint32_t ListenOnPipe(std::string_view pipeName, mode_t mode, int backlog, Device::UnixListener& opened)
{
    // Mode and name are checked before the folders are prepared, so a call refused for either
    // creates nothing.
    if (mode != 0600 && mode != 0660) {
        return Error::InvalidParameter;
    }
    const std::optional<std::filesystem::path> path = PipeSocketPath(pipeName);
    if (!path) {
        return Error::InvalidName;
    }
    if (const std::uint32_t prepared = Device::PrepareRunFolder(); prepared != Error::Success) {
        return prepared;
    }
    // The pipe folder lies inside the run folder, so it comes second.
    if (const std::uint32_t prepared = Fs::PrepareOwnedFolder(PipeFolder()); prepared != Error::Success) {
        return prepared;
    }
    return Device::OpenUnixListener(*path, SOCK_STREAM, mode, backlog, opened);
}

}  // namespace Morvane::Platform::Pipe
