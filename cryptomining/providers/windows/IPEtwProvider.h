#pragma once

// The Kernel-Network trace provider: the destination port and address of the traffic of a
// monitored process go to the port matcher provider and then to the IPv4 or IPv6 one.

#include "cryptomining/ProcessCollectionInterface.h"
#include "contracts/cryptomining/providers/MatcherProviderInterface.h"
#include "cryptomining/providers/windows/EtwProvider.h"

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class IPEtwProvider : public EtwProvider {
public:
    IPEtwProvider(IPv4MatcherProviderInterface& ipv4Provider, IPv6MatcherProviderInterface& ipv6Provider,
                  PortMatcherProviderInterface& portProvider, ProcessCollectionInterface& processes);
    void OnEvent(const Platform::Trace::EventRecord& record) override;

private:
    IPv4MatcherProviderInterface& ipv4Provider_;
    IPv6MatcherProviderInterface& ipv6Provider_;
    PortMatcherProviderInterface& portProvider_;
    ProcessCollectionInterface& processes_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
