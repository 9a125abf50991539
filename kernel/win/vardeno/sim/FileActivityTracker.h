#pragma once

// File activity on the machine's drives as the driver sees it, with snapshots.
// An operation of an actor (a process or a remote client's connection) goes to the started (or
// kept, SessionTable.h) sessions that watch the file (a file mask matches it) and do not trust the
// actor: each takes a snapshot before the actor's first change of the file and records the file
// as modified by the actor; then the file changes on disk; then each started session hears of it
// and the operation waits for its reply; a kept session queues it instead (NoticeQueue.h), and the
// record of the acting process is retained (RetainedProcessRecords.h). The notifications carry
// the flags the driver sets (OperationFlags.h) with the activity's own. A snapshot that cannot be
// taken (the file cannot be read, the disk is full) fails the operation before anything changes;
// a file the store cannot keep a copy of is changed without one (SnapshotStore::Take). A file a process changes is written back
// again by the next restore of its files (FileRestorer.h), which writes them back from the snapshots.
//
//   FileActivityTracker files(sessions, trust, injectedThreads, retained, notifier);
//   files.WriteFile(Actor::Process(processId), L"C:\\Users\\Public\\a.txt", 0, bytes);
//   // a watching session kept a.txt as it was, a.txt changed, the session was notified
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
#include <span>
#include <string>
#include <string_view>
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

    SessionTable& sessions_;
    const TrustTable& trust_;
    const InjectedThreadTable& injectedThreads_;
    RetainedProcessRecords& retained_;
    SessionNotifierInterface& notifier_;
};

}  // namespace Morvane::Platform::DriverSim
