/*
 * Maps a pipe name to the path of its socket in the pipe folder.
 */
#include "platform/pipe/PipeName.h"

#include "platform/device/ControlEndpoint.h"
#include "platform/device/RunFolder.h"

#include <string>

namespace Morvane::Platform::Pipe {

std::filesystem::path PipeFolder()
{
    return Device::RunFolder() / "pipe";
}

std::optional<std::filesystem::path> PipeSocketPath(std::string_view pipeName)
{
    if (!pipeName.starts_with(kPipePrefix)) {
        return std::nullopt;
    }
    const std::string_view name = pipeName.substr(kPipePrefix.size());
    // Checked before the join below, since operator/ would drop the folder for a name that starts
    // with '/'.
    if (!Device::IsValidEndpointName(name)) {
        return std::nullopt;
    }
    return PipeFolder() / std::string(name);
}

}  // namespace Morvane::Platform::Pipe
