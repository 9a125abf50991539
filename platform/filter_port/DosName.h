#pragma once

// The drive letter of a volume, as a driver's client asks for it: "\Device\HarddiskVolume2"
// gives "C:" by the machine's volume table (device names compare ignoring case).

#include <cstdint>
#include <string>
#include <string_view>

namespace Morvane::Platform::FilterPort {

// A port status: 0 with the DOS name ("C:"), or the HRESULT of 2 (file not found) when no drive
// letter has that device, with an empty name.
std::uint32_t GetDosName(std::wstring_view volumeName, std::wstring& dosName);

}  // namespace Morvane::Platform::FilterPort
