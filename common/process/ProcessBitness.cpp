/*
 * Opens the process for a single query and passes the answer on as a boost optional.
 */
#include "common/process/ProcessBitness.h"

#include "platform/process/ProcessHandle.h"

namespace Morvane::Dravik::Common::Windows {

boost::optional<bool> IsProcessWow64(std::uint32_t pid)
{
    const auto process = Platform::ProcessHandle::Open(pid);
    if (!process) {
        return boost::none;
    }
    const auto is32Bit = process->Is32BitOn64Bit();
    // Tests whether there is an answer, not its value: a 64-bit process gives a filled false.
    return is32Bit ? boost::optional<bool>(*is32Bit) : boost::none;
}

}  // namespace Morvane::Dravik::Common::Windows
