/*
 * Builds the byte record that announces a volume interface: a fixed head, then the name converted
 * to UTF-16.
 */
#include "platform/scm/DeviceInterfaceRecord.h"

#include "platform/scm/ServiceTypes.h"

#include <boost/locale/encoding_utf.hpp>

#include <cstring>
#include <string>

namespace Morvane::Platform::Scm {

std::vector<std::uint8_t> BuildVolumeInterfaceRecord(std::string_view name)
{
    const std::u16string units = boost::locale::conv::utf_to_utf<char16_t>(name.data(), name.data() + name.size());
    // The 28-byte head and two more units make 32, so a ten-unit name gives 52 bytes; the zero
    // fill supplies the NUL and the padding.
    const std::size_t size = 32 + 2 * units.size();
    std::vector<std::uint8_t> record(size, 0);
    DeviceInterfaceRecordHead head{};
    head.size = static_cast<std::uint32_t>(size);
    head.deviceType = DeviceEvent::TypeDeviceInterface;
    std::memcpy(head.classId, VolumeInterfaceClassId, sizeof head.classId);
    std::memcpy(record.data(), &head, sizeof head);
    std::memcpy(record.data() + DeviceInterfaceNameOffset, units.data(), 2 * units.size());
    return record;
}

}  // namespace Morvane::Platform::Scm
