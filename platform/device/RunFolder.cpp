/*
 * Locates the socket folder under the machine root and returns the owned-folder helpers' result
 * for it.
 */
#include "platform/device/RunFolder.h"

#include "platform/MachineRoot.h"
#include "platform/fs/OwnedFolder.h"

#include <system_error>

namespace Morvane::Platform::Device {

std::filesystem::path RunFolder()
{
    return MachineRoot() / "run";
}

std::uint32_t CheckRunFolder()
{
    return Fs::CheckOwnedFolder(RunFolder());
}

std::uint32_t PrepareRunFolder()
{
    const std::filesystem::path folder = RunFolder();
    std::error_code error;
    // Makes the parents only, without throwing; the result returned is PrepareOwnedFolder's alone.
    std::filesystem::create_directories(folder.parent_path(), error);
    return Fs::PrepareOwnedFolder(folder);
}

}  // namespace Morvane::Platform::Device
