/*
 * Asks the filter port for a volume's DOS name and turns a failing result into an error status
 * with an empty name.
 */
#include "kernel/win/vardeno/dll/VolumeDosName.h"

#include "platform/filter_port/DosName.h"
#include "platform/filter_port/PortStatus.h"

namespace Morvane::Kernel::Usermode::Minifilter {

std::wstring GetVolumeDosName(const std::wstring& volumeName, Common::Error& status)
{
    // Cleared first, so an error left from an earlier call cannot pass for this one's.
    status = Common::Error();
    std::wstring dosName;
    const std::uint32_t result = Platform::FilterPort::GetDosName(volumeName, dosName);
    if (Platform::FilterPort::PortFailed(result)) {
        status = Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Can't get dos name")
                     .AddHResult(result);
        return {};
    }
    return dosName;
}

}  // namespace Morvane::Kernel::Usermode::Minifilter
