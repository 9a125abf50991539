#include "kernel/win/vardeno/sim/Minifilter.h"

#include "kernel/win/vardeno/sim/RequestReading.h"
#include "platform/errors/Win32Error.h"

namespace Morvane::Platform::DriverSim {

namespace {

// The processes a notification is about: its actor (a process, not a remote connection), and the
// source and target of a remote thread.
template <class Notification>
std::vector<std::uint64_t> NamedProcesses(const Notification& about)
{
    std::vector<std::uint64_t> processes;
    if constexpr (requires { about.modifier; }) {
        if (about.modifier == static_cast<std::uint32_t>(Actor::Kind::Process)) {
            processes.push_back(about.id);
        }
    } else if constexpr (requires { about.sourceProcessId; }) {
        processes = {about.sourceProcessId, about.targetProcessId};
    } else if constexpr (requires { about.processId; }) {
        processes.push_back(about.processId);
    }
    return processes;
}

}  // namespace

Minifilter::Minifilter(SessionNotifierInterface& notifier, QueuedNoticeSender::Observer queueObserver)
    : notifier_(notifier),
      sessions_(notifier),
      files_(sessions_, trust_, injectedThreads_, retained_, notifier),
      access_(sessions_, trust_, notifier),
      requests_(sessions_, trust_, files_, injectedThreads_, networkConnections_, retained_),
      queueSender_(sessions_, notifier, std::move(queueObserver))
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

void Minifilter::RetainNamedProcesses(const Kernel::Vardeno::Driver::Api::Notification& notification)
{
    std::visit(
        [this](const auto& about) {
            for (const std::uint64_t processId : NamedProcesses(about)) {
                retained_.Retain(processId, trust_.ProcessStatus(processId));
            }
        },
        notification);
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
        const SessionId id = block->SessionId;
        const auto queued = sessions_.WithSession(id, [](DriverSession& session) {
            return std::make_pair(session.notices.QueuedProcessStarts(), !session.notices.Empty());
        });
        for (const auto& start : running_.Running()) {
            if (!queued || !queued->first.contains(start.processId)) {
                notifier_.Notify(connection, start);
            }
        }
        if (queued && queued->second) {
            queueSender_.Deliver(id);
        }
    }
    return answer;
}

std::uint32_t Minifilter::Broadcast(const Kernel::Vardeno::Driver::Api::Notification& notification)
{
    running_.Note(notification);
    bool queued = false;
    const std::vector<ConnectionKey> connections = sessions_.RouteToAll(QueuedNotice{notification, {}}, queued);
    if (queued) {
        RetainNamedProcesses(notification);
    }
    std::uint32_t replies = 0;
    for (const ConnectionKey& connection : connections) {
        if (notifier_.Notify(connection, notification)) {
            ++replies;
        }
    }
    return replies;
}

}  // namespace Morvane::Platform::DriverSim
