#pragma once

// The storage of one Kernel-Network event: events 10, 12, 16, 26, 28, 32, 42 and 58, and of them
// "daddr", "dport" and "PID". Values are taken only with their expected size: "daddr" 4 or 16
// bytes, "dport" 2, "PID" 4; a process that the collection does not hold stops the decoding.

#include "cryptomining/ProcessCollectionInterface.h"
#include "cryptomining/providers/windows/EtwEventStorageInterface.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <optional>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class IPEventStorage : public EtwEventStorageInterface {
public:
    explicit IPEventStorage(ProcessCollectionInterface& processes) : processes_(processes) {}

    std::uint32_t StoreProperty(std::uint16_t eventId, std::u16string_view name, const std::uint8_t* data,
                                std::uint32_t size) override;
    bool IsSupportedEvent(std::uint16_t eventId) const override;
    bool IsRequiredProperty(std::u16string_view name) const override;

    std::uint32_t StoreDestinationAddress(const std::uint8_t* data, std::uint32_t size);
    std::uint32_t StoreDestinationPort(const std::uint8_t* data, std::uint32_t size);
    std::uint32_t StoreProcessId(const std::uint8_t* data, std::uint32_t size);

    const std::optional<boost::asio::ip::network_v4>& DestinationV4() const { return destinationV4_; }
    const std::optional<boost::asio::ip::network_v6>& DestinationV6() const { return destinationV6_; }
    const std::optional<std::uint16_t>& DestinationPort() const { return destinationPort_; }
    const std::optional<std::uint32_t>& ProcessId() const { return processId_; }

private:
    ProcessCollectionInterface& processes_;
    std::optional<boost::asio::ip::network_v4> destinationV4_;
    std::optional<boost::asio::ip::network_v6> destinationV6_;
    std::optional<std::uint16_t> destinationPort_;
    std::optional<std::uint32_t> processId_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
