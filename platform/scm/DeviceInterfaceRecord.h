#pragma once

// The record that a device event control carries for a device interface (a volume that arrived
// or went): a 28-byte head followed by the interface name in UTF-16 units. `size` counts the head,
// the name, its terminating NUL and one unit of padding, so the name is (size - 32) / 2 units long.
// On this platform the interface name of a volume is its volume name, such as \\?\Volume{8-17}\.

#include <cstdint>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Scm {

struct DeviceInterfaceRecordHead {
    std::uint32_t size;
    std::uint32_t deviceType;  // DeviceEvent::TypeDeviceInterface
    std::uint32_t reserved;
    std::uint8_t classId[16];  // the interface class, as the GUID's bytes in memory order
};
static_assert(sizeof(DeviceInterfaceRecordHead) == 28);

inline constexpr std::size_t DeviceInterfaceNameOffset = sizeof(DeviceInterfaceRecordHead);

// The volume interface class {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B} in memory order.
inline constexpr std::uint8_t VolumeInterfaceClassId[16] = {0x0D, 0x63, 0xF5, 0x53, 0xBF, 0xB6, 0xD0, 0x11,
                                                             0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B};

// The record of a volume interface named by a UTF-8 text (the name's UTF-16 form).
std::vector<std::uint8_t> BuildVolumeInterfaceRecord(std::string_view name);

}  // namespace Morvane::Platform::Scm
