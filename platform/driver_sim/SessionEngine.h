#pragma once

// The driver stand-in's sessions: the product requests of the driver API library (sessions,
// file masks, self-defense items, trust states, features, modified files, snapshots, restoration,
// injected threads, process and connection information), and the activity of the machine that
// the driver would see, which tests play through this class.
//
//   SessionEngine engine(notifier);              // notifier: the communication port
//   driver.SetProductRequestHandler(&engine);
//   ... a library session is created, given masks and started ...
//   engine.WriteFile(Actor::Process(pid), L"C:\\Users\\Public\\a.txt", 0, bytes);
//   // the stand-in took a snapshot of a.txt, changed it on disk, and notified the session
//
// A file operation goes to the started sessions that watch the file (a file mask matches it)
// and do not trust the actor: each takes a snapshot before the actor's first change of the file,
// then the file changes on disk, then each session hears of it and the operation waits for its
// reply. A snapshot that cannot be taken fails the operation before anything changes.
//
// No lock is held while a notification waits for its reply, so a client's callback may send
// requests of its own.

#include "kernel/win/vardeno/dll/Notification.h"
#include "platform/driver_sim/ControlDevices.h"
#include "platform/driver_sim/SessionNotifierInterface.h"
#include "platform/driver_sim/SessionRecords.h"
#include "platform/driver_sim/TrustTable.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::DriverSim {

struct SimSession;
class InjectedThreadTable;

class SessionEngine final : public ProductRequestHandlerInterface {
public:
    explicit SessionEngine(SessionNotifierInterface& notifier);
    ~SessionEngine();
    SessionEngine(const SessionEngine&) = delete;
    SessionEngine& operator=(const SessionEngine&) = delete;

    Device::ControlAnswer HandleProductRequest(std::uint32_t requestCode, std::span<const std::byte> input,
                                               std::uint32_t outputCapacity,
                                               const Device::PeerCredentials& peer) override;

    // The port connection has ended: the sessions bound to it stop.
    void ConnectionEnded(const ConnectionKey& connection);

    // File activity of a process or connection; paths in Windows form on a drive of the volume
    // table. A status of 3 for a path outside the drives, the file system's error otherwise.
    ActivityResult CreateFile(const Actor& actor, std::wstring_view path, std::span<const std::byte> content);
    ActivityResult ReadFile(const Actor& actor, std::wstring_view path);
    ActivityResult WriteFile(const Actor& actor, std::wstring_view path, std::uint64_t offset,
                             std::span<const std::byte> data);
    ActivityResult OverwriteFile(const Actor& actor, std::wstring_view path, std::span<const std::byte> content);
    ActivityResult TruncateFile(const Actor& actor, std::wstring_view path, std::uint64_t newSize);
    ActivityResult DeleteFile(const Actor& actor, std::wstring_view path);
    ActivityResult RenameFile(const Actor& actor, std::wstring_view oldPath, std::wstring_view newPath);
    // Any of the operations above, and also a replace or a change through a mapped view, with
    // the driver's flags and the details the notifications carry.
    ActivityResult PlayFileActivity(const Actor& actor, const FileActivity& activity);

    // Access questions to the sessions whose self-defense items cover the object and the access.
    AccessAnswer AskFileAccess(std::uint64_t processId, std::wstring_view path, std::uint32_t desiredAccess,
                               std::uint32_t disposition);
    AccessAnswer AskProcessAccess(std::uint64_t processId, std::uint32_t targetProcessId, std::uint32_t desiredAccess);
    AccessAnswer AskThreadAccess(std::uint64_t processId, std::uint32_t targetThreadId, std::uint32_t desiredAccess);
    // keyPath in kernel form ("\REGISTRY\MACHINE\..."); create or open.
    AccessAnswer AskRegistryKeyOpen(std::uint64_t processId, std::u16string_view keyPath, std::uint32_t desiredAccess,
                                    bool create);
    AccessAnswer AskRegistrySetValue(std::uint64_t processId, std::u16string_view keyPath,
                                     std::u16string_view valueName, std::uint32_t valueType, std::uint32_t dataSize);

    // A thread that one process created in another: recorded for the injected-thread requests
    // and reported to every started session.
    void RecordRemoteThread(std::uint64_t sourceProcessId, std::uint64_t targetProcessId, std::uint32_t threadId,
                            std::uint32_t flags);
    // A connection of a remote client, answered to request 25.
    void AddNetworkConnection(const NetworkConnectionRecord& connection);

    // Sends the notification to every started session; the number of well-formed replies.
    std::uint32_t Broadcast(const Kernel::Vardeno::Driver::Api::Notification& notification);

    // State read-out.
    std::vector<SessionView> Sessions() const;
    std::vector<InjectedThreadRecord> InjectedThreads() const;
    std::uint32_t ProcessTrustStatus(std::uint64_t processId) const;
    std::uint32_t ImageTrustStatus(std::wstring_view imagePath) const;
    std::uint32_t ConnectionTrustStatus(std::uint64_t connectionId) const;
    TrustStates Trust() const;

private:
    struct Delivery;
    struct FileChange;
    enum class AnswerKind;

    Device::ControlAnswer Dispatch(std::uint32_t requestCode, std::span<const std::byte> input,
                                   std::uint32_t outputCapacity, const Device::PeerCredentials& peer);
    Device::ControlAnswer CreateSession(std::span<const std::byte> input);
    Device::ControlAnswer StartSession(std::span<const std::byte> input, const Device::PeerCredentials& peer);
    Device::ControlAnswer StopSession(std::span<const std::byte> input);
    Device::ControlAnswer DeleteSession(std::span<const std::byte> input);
    Device::ControlAnswer AddFileMask(std::span<const std::byte> input);
    Device::ControlAnswer RemoveFileMask(std::span<const std::byte> input);
    Device::ControlAnswer GetProcessInformation(std::span<const std::byte> input, std::uint32_t outputCapacity);
    Device::ControlAnswer SetTrustStatus(std::uint32_t requestCode, std::span<const std::byte> input);
    Device::ControlAnswer RestoreFiles(std::span<const std::byte> input);
    Device::ControlAnswer ListModifiedFiles(Actor::Kind kind, std::span<const std::byte> input,
                                            std::uint32_t outputCapacity);
    Device::ControlAnswer CountModifiedFiles(Actor::Kind kind, std::span<const std::byte> input,
                                             std::uint32_t outputCapacity);
    Device::ControlAnswer AddSelfDefenseItem(std::uint32_t requestCode, std::span<const std::byte> input);
    Device::ControlAnswer RemoveSelfDefenseItem(std::uint32_t requestCode, std::span<const std::byte> input);
    Device::ControlAnswer SetFeaturesEnabled(std::span<const std::byte> input);
    Device::ControlAnswer CleanupSnapshots(std::span<const std::byte> input);
    Device::ControlAnswer CountInjectedThreads(std::span<const std::byte> input, std::uint32_t outputCapacity);
    Device::ControlAnswer ListInjectedThreads(std::span<const std::byte> input, std::uint32_t outputCapacity);
    Device::ControlAnswer GetSessionInformation(std::span<const std::byte> input, std::uint32_t outputCapacity);
    Device::ControlAnswer SetStackTraceMode(std::span<const std::byte> input);
    Device::ControlAnswer GetNetworkConnectionInformation(std::span<const std::byte> input,
                                                          std::uint32_t outputCapacity);

    // Under the lock.
    SimSession* FindSession(const SessionId& id);
    // Reads the block, finds its session and calls action(block, session) under the lock: 87
    // for a block of the wrong size, 2 when no session has the id.
    template <class Block, class Action>
    Device::ControlAnswer WithSession(std::span<const std::byte> input, Action&& action);
    bool IsTrusted(const Actor& actor) const;

    ActivityResult ChangeFileAt(const Actor& actor, std::wstring_view path, FileChange change);
    ActivityResult ChangeFile(const Actor& actor, const FileChange& change);
    static std::uint32_t PerformChange(const FileChange& change);
    std::uint32_t Deliver(const std::vector<Delivery>& deliveries);
    AccessAnswer Ask(const std::vector<Delivery>& questions, AnswerKind kind, std::uint32_t desiredAccess);
    // One question to each started session, for the first of its items that question(item)
    // makes one for (an optional notification); none when the process is trusted.
    template <class Item, class Owner, class Question>
    std::vector<Delivery> QuestionsFor(std::uint64_t processId, std::vector<Item> Owner::*items,
                                       Question&& question);

    SessionNotifierInterface& notifier_;
    mutable std::mutex mutex_;
    std::map<SessionId, std::shared_ptr<SimSession>> sessions_;
    TrustTable trust_;
    std::map<std::uint64_t, NetworkConnectionRecord> networkConnections_;
    std::unique_ptr<InjectedThreadTable> injectedThreads_;
};

}  // namespace Morvane::Platform::DriverSim
