#pragma once

// The minifilter driver's own logic, without its endpoints, wired to one notifier: it answers
// the product requests and sees the machine activity that the driver would see, which tests and
// scenarios play through this class. DriverStandIn puts the control devices and the port in
// front of it; tests of the logic alone give it a recording notifier.
//
//   Minifilter filter(notifier);              // notifier: the communication port
//   controlDevices.SetProductRequestHandler(&filter);
//   ... a library session is created, given masks and started ...
//   filter.WriteFile(Actor::Process(processId), L"C:\\Users\\Public\\a.txt", 0, bytes);
//   // the stand-in took a snapshot of a.txt, changed it on disk, and notified the session
//
// Each call goes to the part that does its job: ProductRequestDispatcher (the requests),
// SessionTable, TrustTable, FileActivityTracker (file activity, snapshots), FileRestorer (restoration),
// AccessQuestions, InjectedThreadTable and NetworkConnectionTable.
//
// No lock is held while a notification waits for its reply, so a client's callback may send
// requests of its own.

#include "contracts/vardeno/Notification.h"
#include "kernel/win/vardeno/sim/AccessQuestions.h"
#include "kernel/win/vardeno/sim/ActsInFlight.h"
#include "kernel/win/vardeno/sim/ControlDevices.h"
#include "kernel/win/vardeno/sim/FileActivityTracker.h"
#include "kernel/win/vardeno/sim/FileRestorer.h"
#include "kernel/win/vardeno/sim/InjectedThreadTable.h"
#include "kernel/win/vardeno/sim/MetProcessEnds.h"
#include "kernel/win/vardeno/sim/NetworkConnectionTable.h"
#include "kernel/win/vardeno/sim/OperationFlags.h"
#include "kernel/win/vardeno/sim/ProductRequestDispatcher.h"
#include "kernel/win/vardeno/sim/QueuedNoticeSender.h"
#include "kernel/win/vardeno/sim/RetainedProcessRecords.h"
#include "kernel/win/vardeno/sim/RunningProcesses.h"
#include "kernel/win/vardeno/sim/SessionNotifierInterface.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"
#include "kernel/win/vardeno/sim/SessionTable.h"
#include "kernel/win/vardeno/sim/TrustTable.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::DriverSim {

class Minifilter final : public ProductRequestHandlerInterface {
public:
    // The observer hears what came of each queue of notices a taken-over session delivered
    // (QueuedNoticeSender.h), on the sender's thread; the watch observer, when the watcher of the
    // ends of processes met by their pid cannot look at them or wait for them, and when it can
    // again (MetProcessEnds.h), on the watcher's thread.
    explicit Minifilter(SessionNotifierInterface& notifier, QueuedNoticeSender::Observer queueObserver = {},
                        MetProcessEnds::Observer watchObserver = {});
    Minifilter(const Minifilter&) = delete;
    Minifilter& operator=(const Minifilter&) = delete;

    // The requests; a session that has just started hears of the processes that already run
    // (RunningProcesses.h) before its start request is answered, and then, on the sender's
    // thread, of what it queued while it was kept (those starts are not told twice).
    Device::ControlAnswer HandleProductRequest(std::uint32_t requestCode, std::span<const std::byte> input,
                                               std::uint32_t outputCapacity,
                                               const Device::PeerCredentials& peer) override;

    // The port connection has ended: the sessions started on it are kept (SessionTable.h).
    void ConnectionEnded(const ConnectionKey& connection) { sessions_.ConnectionEnded(connection); }

    // File activity of a process or connection (FileActivityTracker.h). Here, as in every
    // notification, a process is named by its id (DriverProcessId.h); a running process whose
    // start was not reported yet is reported started first (RunningProcesses::FirstMeeting), and
    // ended soon after it ends (MetProcessEnds.h). Each call, as each question below and each
    // notice Broadcast sends about a process, is an act in the process's name until its notice
    // is answered: an end of the process told meanwhile waits for it (ActsInFlight.h). When such a process cannot be opened (no
    // descriptor free), these calls, the questions and Broadcast throw ProcessOpenFailure
    // before they do anything: nothing of a process is told before its start.
    ActivityResult CreateFile(const Actor& actor, std::wstring_view path, std::span<const std::byte> content)
    {
        const auto act = Acting(actor);
        return files_.CreateFile(Met(actor), path, content);
    }
    ActivityResult ReadFile(const Actor& actor, std::wstring_view path)
    {
        const auto act = Acting(actor);
        return files_.ReadFile(Met(actor), path);
    }
    ActivityResult WriteFile(const Actor& actor, std::wstring_view path, std::uint64_t offset,
                             std::span<const std::byte> data)
    {
        const auto act = Acting(actor);
        return files_.WriteFile(Met(actor), path, offset, data);
    }
    ActivityResult OverwriteFile(const Actor& actor, std::wstring_view path, std::span<const std::byte> content)
    {
        const auto act = Acting(actor);
        return files_.OverwriteFile(Met(actor), path, content);
    }
    ActivityResult TruncateFile(const Actor& actor, std::wstring_view path, std::uint64_t newSize)
    {
        const auto act = Acting(actor);
        return files_.TruncateFile(Met(actor), path, newSize);
    }
    ActivityResult DeleteFile(const Actor& actor, std::wstring_view path)
    {
        const auto act = Acting(actor);
        return files_.DeleteFile(Met(actor), path);
    }
    ActivityResult RenameFile(const Actor& actor, std::wstring_view oldPath, std::wstring_view newPath)
    {
        const auto act = Acting(actor);
        return files_.RenameFile(Met(actor), oldPath, newPath);
    }
    ActivityResult PlayFileActivity(const Actor& actor, const FileActivity& activity)
    {
        const auto act = Acting(actor);
        return files_.PlayFileActivity(Met(actor), activity);
    }
    ActivityResult PlayFolderActivity(const Actor& actor, const FolderActivity& activity)
    {
        const auto act = Acting(actor);
        return files_.PlayFolderActivity(Met(actor), activity);
    }
    // A line for each restore that left files as an earlier restore wrote them back (FileRestorer.h).
    void ObserveRestores(std::function<void(const std::string& line)> observer)
    {
        restorer_.ObserveRestores(std::move(observer));
    }

    // Access questions (AccessQuestions.h).
    AccessAnswer AskFileAccess(std::uint64_t processId, std::wstring_view path, std::uint32_t desiredAccess,
                               std::uint32_t disposition)
    {
        const auto act = acts_.Begin(processId);
        return access_.AskFileAccess(Met(processId), path, desiredAccess, disposition);
    }
    AccessAnswer AskProcessAccess(std::uint64_t processId, std::uint32_t targetProcessId, std::uint32_t desiredAccess)
    {
        const auto act = acts_.Begin(processId);
        return access_.AskProcessAccess(Met(processId), targetProcessId, desiredAccess);
    }
    AccessAnswer AskThreadAccess(std::uint64_t processId, std::uint32_t targetThreadId, std::uint32_t desiredAccess)
    {
        const auto act = acts_.Begin(processId);
        return access_.AskThreadAccess(Met(processId), targetThreadId, desiredAccess);
    }
    AccessAnswer AskRegistryKeyOpen(std::uint64_t processId, std::u16string_view keyPath, std::uint32_t desiredAccess,
                                    bool create)
    {
        const auto act = acts_.Begin(processId);
        return access_.AskRegistryKeyOpen(Met(processId), keyPath, desiredAccess, create);
    }
    AccessAnswer AskRegistrySetValue(std::uint64_t processId, std::u16string_view keyPath,
                                     std::u16string_view valueName, std::uint32_t valueType, std::uint32_t dataSize)
    {
        const auto act = acts_.Begin(processId);
        return access_.AskRegistrySetValue(Met(processId), keyPath, valueName, valueType, dataSize);
    }

    // A thread that one process created in another: recorded for the injected-thread requests
    // and reported to every started session.
    void RecordRemoteThread(std::uint64_t sourceProcessId, std::uint64_t targetProcessId, std::uint32_t threadId,
                            std::uint32_t flags);
    // Whether a thread another process created in the process is held (InjectedThreadTable.h).
    bool HoldsInjectedThreadOf(std::uint64_t processId) const { return injectedThreads_.HoldsThreadOf(processId); }
    // A connection of a remote client, answered to request 25.
    void AddNetworkConnection(const NetworkConnectionRecord& connection) { networkConnections_.Add(connection); }

    // The flags the driver sets on the notifications of the actor's operations (OperationFlags.h).
    std::uint32_t OperationFlagsOf(const Actor& actor) const
    {
        return DriverOperationFlags(actor, trust_, injectedThreads_);
    }

    // An act in the process's name that spans several of the calls above (a scenario step's
    // questions and its change): an end told meanwhile waits until it is over.
    [[nodiscard]] ActsInFlight::Act BeginAct(std::uint64_t processId) { return acts_.Begin(processId); }

    // Sends the notification to every started session; the number of well-formed replies. A
    // process start or end is also noted for the sessions that start later. A kept session
    // queues it (NoticeQueue.h). Anything else about a process, or its end, waits while another
    // thread tells its start (RunningProcesses.h); an end also waits for the acts in its
    // process's name that are in flight (ActsInFlight.h).
    // queued: the sessions that queued it instead, when asked.
    std::uint32_t Broadcast(const Kernel::Vardeno::Driver::Api::Notification& notification,
                            std::vector<QueuedFor>* queued = nullptr);

    // Ends the kept sessions that no client took over in time and the sessions of clients that
    // ended (SessionTable::EndAbandoned).
    std::vector<SessionTable::EndedSession> EndAbandonedSessions(std::chrono::steady_clock::time_point now,
                                                                 std::chrono::steady_clock::duration keptLifetime)
    {
        return sessions_.EndAbandoned(now, keptLifetime);
    }
    // Waits until every queue of a taken-over session has been delivered (tests).
    bool WaitForQueuedNotices(std::chrono::milliseconds timeout) { return queueSender_.WaitIdle(timeout); }

    // State read-out.
    std::vector<SessionView> Sessions() const { return sessions_.Views(); }
    std::map<ConnectionKey, SessionId> SessionsByConnection() const { return sessions_.SessionsByConnection(); }
    // The notices each session that has dropped any dropped since it was last kept, and whether
    // its hand-over still goes on; also the sessions whose hand-over goes on without a drop.
    std::map<SessionId, SessionNoticeDrops> DroppedNotices();
    // The snapshot copies each session let go to make room since the last call, and the changes
    // it recorded without a copy (SnapshotRoom.h), for the sessions with any.
    std::map<SessionId, SnapshotRoom::Drops> TakeSnapshotDrops();
    std::vector<InjectedThreadRecord> InjectedThreads() const { return injectedThreads_.Records(); }
    std::uint32_t ProcessTrustStatus(std::uint64_t processId) const { return trust_.ProcessStatus(processId); }
    std::uint32_t ImageTrustStatus(std::wstring_view imagePath) const { return trust_.ImageStatus(imagePath); }
    std::uint32_t ConnectionTrustStatus(std::uint64_t connectionId) const
    {
        return trust_.ConnectionStatus(connectionId);
    }
    TrustStates Trust() const { return trust_.States(); }

private:
    // Reports the start of the process, when it runs and its start was not reported yet, before
    // anything else of it, and watches for its end; waits while another thread reports it. The id
    // as it was given.
    std::uint64_t Met(std::uint64_t processId);
    const Actor& Met(const Actor& actor);
    // The act of a process; none for a connection, whose end is never told.
    std::optional<ActsInFlight::Act> Acting(const Actor& actor);
    // Keeps the records of the processes a queued notification names (RetainedProcessRecords.h).
    void RetainNamedProcesses(const Kernel::Vardeno::Driver::Api::Notification& notification);

    SessionNotifierInterface& notifier_;
    SessionTable sessions_;
    TrustTable trust_;
    InjectedThreadTable injectedThreads_;
    NetworkConnectionTable networkConnections_;
    FileActivityTracker files_;
    FileRestorer restorer_;
    AccessQuestions access_;
    ProductRequestDispatcher requests_;
    ActsInFlight acts_;
    RunningProcesses running_;
    RetainedProcessRecords retained_;
    // Last: their threads end before the parts they reach go.
    QueuedNoticeSender queueSender_;
    MetProcessEnds metEnds_;
};

}  // namespace Morvane::Platform::DriverSim
