#include "platform/filter_port/DosName.h"

#include "platform/errors/Win32Error.h"
#include "platform/filter_port/PortStatus.h"
#include "platform/fs/VolumeTable.h"

namespace Morvane::Platform::FilterPort {

std::uint32_t GetDosName(std::wstring_view volumeName, std::wstring& dosName)
{
    dosName.clear();
    const auto volume = Fs::FindVolumeByDevice(volumeName);
    if (!volume) {
        return PortStatusFromWin32(Error::FileNotFound);
    }
    dosName = std::wstring(1, volume->letter) + L":";
    return kPortOk;
}

}  // namespace Morvane::Platform::FilterPort
