/*
 * Collects the destination and the process id of one network event while its properties are
 * decoded. A table ties each property name to the member function that checks the size and copies
 * the value; IsRequiredProperty and StoreProperty both read it, so what is asked for and what can
 * be stored agree. The return codes tell the decoder to continue, to stop early or that a value
 * was unusable. A value that never arrived stays an empty optional.
 */
#include "cryptomining/providers/windows/IPEventStorage.h"

#include "common/logging/Logger.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {
namespace {

constexpr std::array<std::uint16_t, 8> kEventIds = {10, 12, 16, 26, 28, 32, 42, 58};

// A new property needs a row in the table, a higher array count and a Store method. Names compare
// exactly, so "pid" does not find "PID".
struct PropertyEntry {
    std::u16string_view name;
    std::uint32_t (IPEventStorage::*store)(const std::uint8_t*, std::uint32_t);
};
constexpr std::array<PropertyEntry, 3> kProperties = {{
    {u"daddr", &IPEventStorage::StoreDestinationAddress},
    {u"dport", &IPEventStorage::StoreDestinationPort},
    {u"PID", &IPEventStorage::StoreProcessId},
}};

// Logs and yields the failure code in one expression, so a Store method can return before it
// touches its member.
std::uint32_t WrongSize(const char* what, std::uint32_t size)
{
    LOG_ERROR << "Failed to read ETW IP Event's " << what << ". " << "Unexpected data size of " << size << " bytes.";
    return kStoreFailed;
}

}  // namespace

bool IPEventStorage::IsSupportedEvent(std::uint16_t eventId) const
{
    return std::find(kEventIds.begin(), kEventIds.end(), eventId) != kEventIds.end();
}

bool IPEventStorage::IsRequiredProperty(std::u16string_view name) const
{
    return std::any_of(kProperties.begin(), kProperties.end(), [&](const auto& entry) { return entry.name == name; });
}

std::uint32_t IPEventStorage::StoreProperty(std::uint16_t eventId, std::u16string_view name, const std::uint8_t* data,
                                            std::uint32_t size)
{
    for (const PropertyEntry& entry : kProperties)
        if (entry.name == name) return (this->*entry.store)(data, size);
    LOG_ERROR << "Failed to read ETW IP Event " << eventId
              << "'s property. Unexpected property name: " << Platform::Text::Utf16ToUtf8(name);
    return kStoreFailed;
}

std::uint32_t IPEventStorage::StoreDestinationAddress(const std::uint8_t* data, std::uint32_t size)
{
    if (size == 4) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), data, 4);
        destinationV4_ = boost::asio::ip::network_v4(boost::asio::ip::address_v4(bytes), 32);
        return kStoreContinue;
    }
    if (size == 16) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), data, 16);
        destinationV6_ = boost::asio::ip::network_v6(boost::asio::ip::address_v6(bytes, 0), 128);
        return kStoreContinue;
    }
    return WrongSize("destination IP Address", size);
}

std::uint32_t IPEventStorage::StoreDestinationPort(const std::uint8_t* data, std::uint32_t size)
{
    if (size != sizeof(std::uint16_t)) return WrongSize("destination port", size);
    std::uint16_t port = 0;
    std::memcpy(&port, data, sizeof(port));
    destinationPort_ = port;
    return kStoreContinue;
}

std::uint32_t IPEventStorage::StoreProcessId(const std::uint8_t* data, std::uint32_t size)
{
    if (size != sizeof(std::uint32_t)) return WrongSize("process ID", size);
    std::uint32_t pid = 0;
    std::memcpy(&pid, data, sizeof(pid));
    // Kept before the lookup, so ProcessId() has a value even when the answer ends the decoding.
    processId_ = pid;
    return processes_.Contains(Providers::ProcessId(pid)) ? kStoreContinue : kStoreComplete;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
