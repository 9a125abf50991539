/*
 * Turns network events into matcher queries on behalf of the process they belong to. OnEvent sifts
 * events by id, lets the inherited ParseEvent fill an IPEventStorage and forwards the values found
 * there. The matcher providers and the process collection are held by reference and have to
 * outlive this object.
 */
#include "cryptomining/providers/windows/IPEtwProvider.h"

#include "common/logging/Logger.h"
#include "cryptomining/providers/windows/IPEventStorage.h"

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

IPEtwProvider::IPEtwProvider(IPv4MatcherProviderInterface& ipv4Provider, IPv6MatcherProviderInterface& ipv6Provider,
                             PortMatcherProviderInterface& portProvider, ProcessCollectionInterface& processes)
    : EtwProvider(L"Internet Protocol ETW Provider",
                  *Platform::Trace::ParseTraceGuid("7DD42A49-5329-4832-8DFD-43D979153A88"), 4, 0x30, 0),
      ipv4Provider_(ipv4Provider),
      ipv6Provider_(ipv6Provider),
      portProvider_(portProvider),
      processes_(processes)
{
}

void IPEtwProvider::OnEvent(const Platform::Trace::EventRecord& record)
{
    // A new storage per event keeps the port or address of an earlier event from being reported
    // for this one.
    IPEventStorage storage(processes_);
    const std::uint16_t eventId = record.EventHeader.EventDescriptor.Id;
    if (!storage.IsSupportedEvent(eventId)) return;
    if (ParseEvent(record, storage) != kParseDecoded) return;
    if (!storage.ProcessId()) {
        LOG_ERROR << "IP ETW Event " << eventId << " has no process ID";
        return;
    }
    const ProcessId pid(*storage.ProcessId());
    if (!storage.DestinationPort()) {
        LOG_ERROR << "IP ETW Event " << eventId << " has no destination port";
        return;
    }
    // The port is reported before the address is looked at, so an event without an address still
    // yields its port query.
    portProvider_.Query(pid, *storage.DestinationPort());
    if (storage.DestinationV4())
        ipv4Provider_.Query(pid, *storage.DestinationV4());
    else if (storage.DestinationV6())
        ipv6Provider_.Query(pid, *storage.DestinationV6());
    else
        LOG_ERROR << "IP ETW Event " << eventId << " has no IP address";
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
