/*
 * Keeps the query name of a DNS event as wide text and tells which event id and property it
 * accepts. IsRequiredProperty and StoreProperty compare against the same name, so a property the
 * first turns down is an error in the second.
 */
#include "cryptomining/providers/windows/DNSEventStorage.h"

#include "common/logging/Logger.h"
#include "platform/text/TextConversion.h"

#include <cstring>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {
namespace {

constexpr std::u16string_view kQueryName = u"QueryName";

}  // namespace

std::uint32_t DNSEventStorage::StoreProperty(std::uint16_t eventId, std::u16string_view name, const std::uint8_t* data,
                                             std::uint32_t size)
{
    if (name != kQueryName) {
        LOG_ERROR << "Failed to read ETW DNS Event " << eventId
                  << "'s property. Unexpected property name: " << Platform::Text::Utf16ToUtf8(name);
        return kStoreFailed;
    }
    std::u16string text;
    // Reads whole units only: with a size of 5, offsets 0 and 2 are read and the last byte is
    // left. Null data gives an empty name, which is still stored.
    for (std::uint32_t offset = 0; data != nullptr && offset + sizeof(char16_t) <= size; offset += sizeof(char16_t)) {
        char16_t unit = 0;
        // Copied bytewise because the data need not be aligned for char16_t.
        std::memcpy(&unit, data + offset, sizeof(unit));
        if (unit == u'\0') break;
        text.push_back(unit);
    }
    queryName_ = Platform::Text::Utf16ToWide(text);
    return kStoreComplete;
}

bool DNSEventStorage::IsSupportedEvent(std::uint16_t eventId) const
{
    return eventId == kQueryEventId;
}

bool DNSEventStorage::IsRequiredProperty(std::u16string_view name) const
{
    return name == kQueryName;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
