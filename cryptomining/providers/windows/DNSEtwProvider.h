#pragma once

// The DNS-Client trace provider: the name of every DNS query (event 3008) of a monitored process
// goes to the DNS matcher provider.

#include "cryptomining/ProcessCollectionInterface.h"
#include "contracts/cryptomining/providers/MatcherProviderInterface.h"
#include "cryptomining/providers/windows/EtwProvider.h"

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class DNSEtwProvider : public EtwProvider {
public:
    DNSEtwProvider(RegexMatcherProviderInterface& dnsProvider, ProcessCollectionInterface& processes);
    void OnEvent(const Platform::Trace::EventRecord& record) override;

private:
    RegexMatcherProviderInterface& dnsProvider_;
    ProcessCollectionInterface& processes_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
