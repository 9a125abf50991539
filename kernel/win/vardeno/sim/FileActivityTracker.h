#pragma once

// File activity on the machine's drives as the driver sees it, with snapshots and restoration.
// An operation of an actor (a process or a remote client's connection) goes to the started (or
// kept, SessionTable.h) sessions that watch the file (a file mask matches it) and do not trust the
// actor: each takes a snapshot before the actor's first change of the file and records the file
// as modified by the actor; then the file changes on disk; then each started session hears of it
// and the operation waits for its reply; a kept session queues it instead (NoticeQueue.h), and the
// record of the acting process is retained (RetainedProcessRecords.h). The notifications carry
// the flags the driver sets (OperationFlags.h) with the activity's own. A snapshot that cannot be taken fails the operation before anything changes.
// Restore (request 9) writes each file of a process back from its snapshot and notifies the
// session of each before the next one. A file a restore wrote back that the process has not
// changed since is left as it is by a restore asked again (a client that went away before it
// recorded the first one as done asks again): what the user did to it since the first restore
// stays. It is still notified as restored, and a line (ObserveRestores) names what was left.
//
//   FileActivityTracker files(sessions, trust, notifier);
//   files.WriteFile(Actor::Process(pid), L"C:\\Users\\Public\\a.txt", 0, bytes);
//   // a watching session kept a.txt as it was, a.txt changed, the session was notified
//   files.Restore(sessionId, pid);   // a.txt is back
//
// Any thread, several at once. Snapshots, the change and the records are made under the session
// table's lock; notifications are sent after it is released, so that a client's callback may
// send requests of its own.

#include "kernel/win/vardeno/sim/SessionNotifierInterface.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"
#include "platform/fs/FileDescriptor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Morvane::Platform::DriverSim {

struct DriverSession;

class SessionTable;
class TrustTable;
class InjectedThreadTable;
class RetainedProcessRecords;

class FileActivityTracker {
public:
    FileActivityTracker(SessionTable& sessions, const TrustTable& trust, const InjectedThreadTable& injectedThreads,
                        RetainedProcessRecords& retained, SessionNotifierInterface& notifier);

    // Paths in Windows form on a drive of the volume table. A status of 3 for a path outside the
    // drives, the file system's error otherwise.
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
    // A folder made, removed (when empty) or renamed: reported as a file's creation, deletion
    // or rename to the sessions whose masks match its path (either path of a rename), without
    // a snapshot or a modified-file record, since there is no content to bring back.
    ActivityResult PlayFolderActivity(const Actor& actor, const FolderActivity& activity);

    // Writes back every file the process changed, as the session kept it: 0, the first failure
    // to write one back (the others are still written), or 2 when no session has the id.
    // A file written back by an earlier restore and not changed by the process since is left as
    // it is now and notified as restored.
    std::uint32_t Restore(const SessionId& sessionId, std::uint64_t processId);

    // The observer is given a line for each restore that left files as an earlier restore wrote
    // them back (on the restoring thread). Set it before the tracker is used.
    void ObserveRestores(std::function<void(const std::string& line)> observer) { restoreObserver_ = std::move(observer); }

private:
    struct Delivery;
    struct FileChange;

    ActivityResult ChangeFileAt(const Actor& actor, std::wstring_view path, FileChange change);
    ActivityResult ChangeFile(const Actor& actor, const FileChange& change);
    // opened: the file already open for writing, for a change in place; else it is opened here.
    static std::uint32_t PerformChange(const FileChange& change, FileDescriptor opened);
    std::uint32_t Deliver(const std::vector<Delivery>& deliveries);
    // Keeps the notice in the session (DriverSession::Keep): true when it is to be told now (a
    // copy stays as history), false when it was queued (moved there, noted in queued).
    static bool Keep(DriverSession& session, Delivery& delivery, std::chrono::steady_clock::time_point now,
                     std::vector<QueuedFor>& queued);
    // A notice of the actor was queued for a kept session or told and kept to be told again
    // (told): its process's record is kept, for a process that ends before it is told again.
    void RetainIfKept(const Actor& actor, const std::vector<QueuedFor>& queued, bool told);
    // Before a notice about the actor is kept: an ended process that held its pid is set aside
    // (SetAsideReusedProcess), so that the notices kept of it are not taken for the actor's.
    void SetAsideEarlierHolder(const Actor& actor);
    // The process changed the files: a restore writes them back again. Under the table's lock.
    void ForgetWrittenBack(const Actor& actor, const FileChange& change);

    SessionTable& sessions_;
    const TrustTable& trust_;
    const InjectedThreadTable& injectedThreads_;
    RetainedProcessRecords& retained_;
    SessionNotifierInterface& notifier_;
    std::function<void(const std::string& line)> restoreObserver_;
    // Per session and process, the files a restore wrote back that the process has not changed
    // since (folded paths). Only sessions the table still has; under the table's lock.
    std::map<std::pair<SessionId, std::uint64_t>, std::set<std::wstring>> writtenBack_;
};

}  // namespace Morvane::Platform::DriverSim
