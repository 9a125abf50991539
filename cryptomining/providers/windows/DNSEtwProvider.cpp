/*
 * Passes the query names in trace events to the DNS matcher provider, which tests them and reports
 * matches. The pid is checked first, so events of unwatched processes are dropped before any
 * parsing.
 */
#include "cryptomining/providers/windows/DNSEtwProvider.h"

#include "common/logging/Logger.h"
#include "cryptomining/providers/windows/DNSEventStorage.h"

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

// The parsed GUID is dereferenced at once, so the text must stay well formed. Both references are
// borrowed and must outlive this provider.
DNSEtwProvider::DNSEtwProvider(RegexMatcherProviderInterface& dnsProvider, ProcessCollectionInterface& processes)
    : EtwProvider(L"DNS ETW Provider", *Platform::Trace::ParseTraceGuid("1C95126E-7EEA-49A9-A3FE-A378B03DDB4D"), 4,
                  0x8000000000000000, 0),
      dnsProvider_(dnsProvider),
      processes_(processes)
{
}

void DNSEtwProvider::OnEvent(const Platform::Trace::EventRecord& record)
{
    const ProcessId pid(record.EventHeader.ProcessId);
    if (!processes_.Contains(pid)) return;
    // Made anew for each event, so no name carries over from an earlier one.
    DNSEventStorage storage;
    const std::uint16_t eventId = record.EventHeader.EventDescriptor.Id;
    if (!storage.IsSupportedEvent(eventId)) return;
    if (ParseEvent(record, storage) == kParseFailed) return;
    if (storage.QueryName())
        dnsProvider_.Query(pid, *storage.QueryName());
    else
        LOG_ERROR << "DNS ETW Event " << eventId << " has no query name";
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
