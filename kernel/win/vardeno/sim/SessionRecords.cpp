/*
 * Turns session ids and paths into the text that records are keyed and shown by, sorts trust
 * statuses and adds up drop counts. Each function stands alone and shares no state.
 */
#include "kernel/win/vardeno/sim/SessionRecords.h"

#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Morvane::Platform::DriverSim {

std::wstring SessionIdText(const SessionId& id)
{
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    // The first three fields are copied out as host-order numbers, so on a little-endian machine
    // the bytes 33 22 11 00 print as 00112233; the last eight bytes print in stored order.
    std::memcpy(&data1, id.data(), 4);
    std::memcpy(&data2, id.data() + 4, 2);
    std::memcpy(&data3, id.data() + 6, 2);
    char text[40];
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3, id[8],
                  id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    return Text::Utf8ToWide(text);
}

std::wstring RecordKey(std::wstring_view dosPath)
{
    std::wstring key = Paths::FoldCase(dosPath);
    std::replace(key.begin(), key.end(), L'/', L'\\');
    return key;
}

bool IsWhiteListed(std::uint32_t trustStatus) noexcept
{
    return trustStatus == TrustStatus::kWhiteListed || trustStatus == TrustStatus::kWhiteListedIgnoreInjections;
}

void NoticeDrops::Merge(const NoticeDrops& other)
{
    total += other.total;
    for (const auto& [owner, count] : other.byOwner) {
        byOwner[owner] += count;
    }
}

}  // namespace Morvane::Platform::DriverSim
