#include "kernel/win/vardeno/sim/Minifilter.h"

#include "kernel/win/vardeno/sim/RequestReading.h"
#include "platform/errors/Win32Error.h"

namespace Morvane::Platform::DriverSim {

Minifilter::Minifilter(SessionNotifierInterface& notifier)
    : notifier_(notifier),
      sessions_(notifier),
      files_(sessions_, trust_, injectedThreads_, notifier),
      access_(sessions_, trust_, notifier),
      requests_(sessions_, trust_, files_, injectedThreads_, networkConnections_)
{
}

void Minifilter::RecordRemoteThread(std::uint64_t sourceProcessId, std::uint64_t targetProcessId,
                                       std::uint32_t threadId, std::uint32_t flags)
{
    injectedThreads_.Record(sourceProcessId, targetProcessId, threadId, flags);
    Kernel::Vardeno::Driver::Api::RemoteThreadCreateNotification notification;
    notification.sourceProcessId = sourceProcessId;
    notification.targetProcessId = targetProcessId;
    notification.threadId = threadId;
    notification.flags = flags;
    Broadcast(notification);
}

Device::ControlAnswer Minifilter::HandleProductRequest(std::uint32_t requestCode, std::span<const std::byte> input,
                                                      std::uint32_t outputCapacity,
                                                      const Device::PeerCredentials& peer)
{
    namespace Request = Kernel::Vardeno::Dll::Request;
    Device::ControlAnswer answer = requests_.HandleProductRequest(requestCode, input, outputCapacity, peer);
    if (requestCode != static_cast<std::uint32_t>(Kernel::Vardeno::Dll::RequestCode::StartSession) ||
        answer.status != Error::Success) {
        return answer;
    }
    // The library connects the session's port before it sends the start request, so the
    // notifications reach it; the client's callbacks may send requests meanwhile, each served on
    // a thread of its own.
    if (const auto* block = BlockOf<Request::StartSession>(input)) {
        const ConnectionKey connection{static_cast<std::uint64_t>(peer.pid), block->ConnectionId.Get()};
        for (const auto& start : running_.Running()) {
            notifier_.Notify(connection, start);
        }
    }
    return answer;
}

std::uint32_t Minifilter::Broadcast(const Kernel::Vardeno::Driver::Api::Notification& notification)
{
    running_.Note(notification);
    std::uint32_t replies = 0;
    for (const ConnectionKey& connection : sessions_.StartedConnections()) {
        if (notifier_.Notify(connection, notification)) {
            ++replies;
        }
    }
    return replies;
}

}  // namespace Morvane::Platform::DriverSim
