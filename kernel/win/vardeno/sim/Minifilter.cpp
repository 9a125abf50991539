#include "kernel/win/vardeno/sim/Minifilter.h"

#include "platform/process/DriverProcessId.h"
#include "kernel/win/vardeno/sim/ProcessOpenFailure.h"
#include "kernel/win/vardeno/sim/RequestReading.h"
#include "platform/errors/Win32Error.h"

#include <algorithm>
#include <set>

namespace Morvane::Platform::DriverSim {


Minifilter::Minifilter(SessionNotifierInterface& notifier, QueuedNoticeSender::Observer queueObserver,
                       MetProcessEnds::Observer watchObserver)
    : notifier_(notifier),
      sessions_(notifier),
      files_(sessions_, trust_, injectedThreads_, retained_, notifier),
      restorer_(sessions_, notifier),
      access_(sessions_, trust_, notifier),
      requests_(sessions_, trust_, restorer_, injectedThreads_, networkConnections_, retained_),
      queueSender_(sessions_, notifier, std::move(queueObserver)),
      metEnds_([this](std::uint64_t processId) {
          Broadcast(Kernel::Vardeno::Driver::Api::ProcessDeleteNotification{processId});
      }, std::move(watchObserver))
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

std::uint64_t Minifilter::Met(std::uint64_t processId)
{
    if (const auto start = running_.FirstMeeting(processId)) {
        Broadcast(*start);
        // Nothing of the stand-in started it, so nothing else reports its end.
        metEnds_.Watch(processId);
    }
    return processId;
}

const Actor& Minifilter::Met(const Actor& actor)
{
    if (actor.kind == Actor::Kind::Process) {
        Met(actor.id);
    }
    return actor;
}

std::optional<ActsInFlight::Act> Minifilter::Acting(const Actor& actor)
{
    if (actor.kind != Actor::Kind::Process) {
        return std::nullopt;
    }
    return acts_.Begin(actor.id);
}

void Minifilter::RetainNamedProcesses(const Kernel::Vardeno::Driver::Api::Notification& notification)
{
    for (const std::uint64_t processId : ProcessesNamedBy(notification)) {
        retained_.Retain(processId, trust_.ProcessStatus(processId));
    }
}

Device::ControlAnswer Minifilter::HandleProductRequest(std::uint32_t requestCode, std::span<const std::byte> input,
                                                      std::uint32_t outputCapacity,
                                                      const Device::PeerCredentials& peer)
{
    namespace Request = Kernel::Vardeno::Dll::Request;
    const bool start = requestCode == static_cast<std::uint32_t>(Kernel::Vardeno::Dll::RequestCode::StartSession);
    Device::ControlAnswer answer = requests_.HandleProductRequest(requestCode, input, outputCapacity, peer);
    if (!start || answer.status != Error::Success) {
        return answer;
    }
    // The library connects the session's port before it sends the start request, so the
    // notifications reach it; the client's callbacks may send requests meanwhile, each served on
    // a thread of its own.
    if (const auto* block = BlockOf<Request::StartSession>(input)) {
        const ConnectionKey connection{static_cast<std::uint64_t>(peer.pid), block->ConnectionId.Get()};
        const SessionId id = block->SessionId;
        struct Queued {
            std::set<std::uint64_t> starts;
            std::set<std::uint64_t> named;
        };
        const auto queued = sessions_.WithSession(id, [](DriverSession& session) {
            return Queued{session.notices.QueuedProcessStarts(), session.notices.NamedProcesses()};
        });
        std::set<std::uint64_t> announced = queued ? queued->starts : std::set<std::uint64_t>{};
        for (const auto& start : running_.Running()) {
            if (announced.insert(start.processId).second) {
                notifier_.Notify(connection, start);
            }
        }
        if (queued) {
            // A client that takes a kept session over hears of each process its queued notices
            // name before them, also of one that has ended since (its record says so); a queue
            // of notices that name no process is delivered all the same.
            for (const std::uint64_t processId : queued->named) {
                if (announced.insert(processId).second && retained_.Knows(processId)) {
                    notifier_.Notify(connection, Kernel::Vardeno::Driver::Api::ProcessCreateNotification{
                                                     processId, retained_.ParentOf(processId)});
                }
            }
            queueSender_.Deliver(id);
        }
    }
    return answer;
}

std::map<SessionId, SessionNoticeDrops> Minifilter::DroppedNotices()
{
    return sessions_.WithAll([](const SessionTable::Sessions& sessions) {
        std::map<SessionId, SessionNoticeDrops> dropped;
        for (const auto& [id, session] : sessions) {
            SessionNoticeDrops drops{session->DroppedWhileKept(), session->HandingOver()};
            if (drops.total > 0 || drops.handingOver) {
                dropped.emplace(id, std::move(drops));
            }
        }
        return dropped;
    });
}

std::map<SessionId, SnapshotRoom::Drops> Minifilter::TakeSnapshotDrops()
{
    return sessions_.WithAll([](const SessionTable::Sessions& sessions) {
        std::map<SessionId, SnapshotRoom::Drops> dropped;
        for (const auto& [id, session] : sessions) {
            if (const SnapshotRoom::Drops drops = session->room.TakeDrops(); drops.Total() != 0) {
                dropped.emplace(id, drops);
            }
        }
        return dropped;
    });
}

std::uint32_t Minifilter::Broadcast(const Kernel::Vardeno::Driver::Api::Notification& notification,
                                     std::vector<QueuedFor>* queued)
{
    const bool lifecycle = std::holds_alternative<Kernel::Vardeno::Driver::Api::ProcessCreateNotification>(notification) ||
                           std::holds_alternative<Kernel::Vardeno::Driver::Api::ProcessDeleteNotification>(notification);
    std::vector<ActsInFlight::Act> acts;
    if (!lifecycle) {
        for (const std::uint64_t processId : ProcessesNamedBy(notification)) {
            acts.push_back(acts_.Begin(processId));
            Met(processId);
        }
    } else if (const auto* end = std::get_if<Kernel::Vardeno::Driver::Api::ProcessDeleteNotification>(&notification)) {
        // As a kernel driver tells an act before it returns to the process: no end before it.
        acts_.WaitForActsOf(end->processId);
    }
    if (const auto* trace = std::get_if<Kernel::Vardeno::Driver::Api::StackTraceInfoNotification>(&notification)) {
        // Its process is named by the pid: the process that holds it now.
        if (const auto processId = RunningProcessId(trace->processId)) {
            Met(*processId);
        } else if (!NoSuchProcess(GetLastError())) {
            throw ProcessOpenFailure(trace->processId, GetLastError());
        }
    }
    // A start is being told until it has been sent, however the sending ends: the threads that
    // meet its process meanwhile wait for it (RunningProcesses.h).
    struct StartTold {
        RunningProcesses& running;
        const Kernel::Vardeno::Driver::Api::Notification& notification;
        ~StartTold() { running.Told(notification); }
    } told{running_, notification};
    running_.Note(notification);
    std::vector<QueuedFor> queuedFor;
    const std::vector<ConnectionKey> connections = sessions_.RouteToAll(QueuedNotice{notification, {}}, queuedFor);
    // Kept for a client to come, or told now and kept to be told again: the record of a process
    // that ends before then stays.
    if (!connections.empty() ||
        std::any_of(queuedFor.begin(), queuedFor.end(), [](const QueuedFor& session) { return session.kept; })) {
        RetainNamedProcesses(notification);
    }
    if (const auto* end = std::get_if<Kernel::Vardeno::Driver::Api::ProcessDeleteNotification>(&notification)) {
        // Its record, kept or not, and the threads injected into it need no descriptor from now on.
        retained_.Ended(end->processId);
        injectedThreads_.Ended(end->processId);
        // Its snapshots are the first to go when a store is at its limits.
        sessions_.WithAll([&](SessionTable::Sessions& sessions) {
            for (auto& [id, session] : sessions) {
                SnapshotRoom::ProcessEnded(*session, end->processId);
            }
        });
    }
    if (queued != nullptr) {
        *queued = std::move(queuedFor);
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
