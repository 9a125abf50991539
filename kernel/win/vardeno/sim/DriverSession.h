#pragma once

// One session of a library client as the stand-in keeps it: what the client set up (parameters,
// state, connection, features, watch lists), the files each actor changed with their snapshots,
// and the session's snapshot store. Guarded by the lock of the SessionTable that holds it.

#include "kernel/win/vardeno/sim/NoticeQueue.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"
#include "kernel/win/vardeno/sim/SnapshotRoom.h"
#include "kernel/win/vardeno/sim/SnapshotStore.h"
#include "platform/process/ProcessHandle.h"

#include <chrono>
#include <map>
#include <unordered_set>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim {

// A protected process, pinned when the item was added so that a later process with the same
// pid is not protected by mistake.
struct ProtectedProcess {
    ProcessItemRecord record;
    std::optional<ProcessHandle> process;
};

// The client process that created a session, pinned, with its program and user: a session kept
// after its client ended goes to the next session that a client of the same program and user
// creates (SessionTable::Create). A client whose image path does not name its running image has
// no program, and takes over nothing.
struct SessionClient {
    std::optional<ProcessHandle> process;
    std::optional<std::filesystem::path> program;  // native
    std::uint32_t uid = 0;

    // The client with the pid; one that cannot be opened has no process and takes over nothing.
    static SessionClient Of(std::uint32_t pid, std::uint32_t uid);
    bool HasEnded() const { return process && !process->IsRunning(); }
    bool SameProgram(const SessionClient& other) const
    {
        return program && other.program && *program == *other.program && uid == other.uid;
    }
};

struct DriverSession : SessionSetup {
    DriverSession(const SessionId& sessionId, SessionParametersRecord sessionParameters, std::wstring folder,
                  const std::filesystem::path& nativeFolder, SnapshotLimits limits)
        : id(sessionId), snapshotFolder(std::move(folder)), snapshots(nativeFolder, limits)
    {
        parameters = std::move(sessionParameters);
    }

    bool IsStarted() const noexcept { return state == SessionState::Started && connection.has_value(); }
    // Started, or kept for its client: the session takes snapshots of the files its masks watch
    // and records their changes; only a started one is notified and asked.
    bool IsWatching() const noexcept { return IsStarted() || kept; }
    // Whether a notice for it joins its queue rather than going to its client now: it has no
    // client (kept), or its client took it over and has not yet been told every queued notice.
    bool QueuesNotices() const noexcept { return kept || (IsStarted() && notices.HasUntold()); }
    // Whether its client took it over and is still being told what it kept (QueuedNoticeSender.h).
    bool HandingOver() const noexcept { return IsStarted() && notices.HasUntold(); }
    // Keeps a notice about what happened for the client: queued (QueuesNotices), or told at once
    // and kept as history (NoticeQueue::AddTold). Whether it is to be sent to the client now, and
    // whether the session kept it.
    struct KeptNotice {
        bool tellNow = false;
        bool kept = false;
    };
    KeptNotice Keep(QueuedNotice notice, std::chrono::steady_clock::time_point now)
    {
        if (QueuesNotices()) {
            return {false, notices.Add(std::move(notice))};
        }
        return {true, notices.AddTold(std::move(notice), now)};
    }
    std::uint32_t ModifiedFileCount() const;

    SessionId id;
    SessionClient client;
    // The port connection of the started session ended without a stop or delete request: its
    // client went away. Until a new client takes it over, or it is stopped or deleted, the
    // session goes on watching, so that the client can still undo what happened meanwhile.
    bool kept = false;
    // When it was kept: a kept session that no client takes over ends after a while
    // (SessionTable::EndAbandoned).
    std::chrono::steady_clock::time_point keptSince{};
    // How many times its client stopped or deleted it, or the table ended it: a restore that began
    // before writes nothing back after it (FileRestorer.h). A client that merely goes away keeps
    // it (kept), and its restore goes on.
    std::uint64_t stops = 0;
    // What it told its client within the last kToldAgainWindow, then what it would have told its
    // client while it was kept, for the client that takes it over (NoticeQueue.h); while it
    // holds anything untold, later notices join it, so that they reach the client in order.
    NoticeQueue notices;
    // What the last hand-over dropped of what its client should have been told, since the session
    // was last kept: what a client asks once it has been told everything.
    NoticeDrops droppedBeforeTakeover;
    // The notices dropped since the session was last kept, whether or not the rest were told since.
    NoticeDrops DroppedWhileKept() const
    {
        NoticeDrops drops = droppedBeforeTakeover;
        drops.Merge(notices.Drops());
        return drops;
    }
    std::vector<ProtectedProcess> processItems;
    std::map<Actor, std::vector<ModifiedFileRecord>> modifiedFiles;
    // The records' paths per actor, folded as paths compare, so that a change finds whether its
    // file is recorded without a walk of all the actor's records (RecordedPaths keeps it).
    std::map<Actor, std::unordered_set<std::wstring>> modifiedPaths;
    // Per process, the files (RecordKey) a restore wrote back that the process has not changed
    // since: a restore asked again leaves them as they are (FileRestorer.h). The session's own, so
    // they go with it to the client that takes it over, under whatever id it has then.
    std::map<std::uint64_t, std::unordered_set<std::wstring>> writtenBack;
    std::wstring snapshotFolder;  // Windows form
    SnapshotStore snapshots;
    // Which copies go when the store is at its limits; the bound of ended processes' records.
    SnapshotRoom room;
};

}  // namespace Morvane::Platform::DriverSim
