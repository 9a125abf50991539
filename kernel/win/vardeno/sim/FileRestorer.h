#pragma once

// Restoration (request 9): writes each file a process changed back from the snapshot the session
// took before the process's first change (FileActivityTracker.h), and notifies the session of
// each before the next one.
//
// A file a restore wrote back that the process has not changed since is left as it is by a
// restore asked again (a client that went away before it recorded the first one as done asks
// again): what the user did to it since the first restore stays. It is still notified as
// restored, and a line (ObserveRestores) names what was left. What a restore wrote back is the
// session's (DriverSession::writtenBack): a client that takes a kept session over, under a new id,
// any number of times, finds it there.
//
// A restore writes nothing back once its session is stopped or deleted by its client, or ended
// by the table (SessionTable.h): the files it had not yet written back are told as not restored
// (995), and a line (ObserveRestores) says how far it came. A client that merely goes away (is
// killed) keeps its session, and the restore goes on.
//
//   FileRestorer restorer(sessions, notifier);
//   restorer.Restore(sessionId, processId);      // every file the process changed is back
//   // the user edits a.txt; the client dies, its next run takes the session over and asks again:
//   restorer.Restore(newSessionId, processId);   // a.txt keeps the user's edit
//
// Any thread. Each file is written back under the session table's lock; notifications are sent
// without it.

#include "kernel/win/vardeno/sim/SessionNotifierInterface.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"
#include "kernel/win/vardeno/sim/SessionTable.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace Morvane::Platform::DriverSim {

class FileRestorer {
public:
    FileRestorer(SessionTable& sessions, SessionNotifierInterface& notifier) : sessions_(sessions), notifier_(notifier) {}

    // Writes back every file the process changed, as the session kept it: 0, the first failure
    // to write one back (the others are still written; 995 for the first not written back after
    // a stop of the session), or 2 when no session has the id.
    // A file written back by an earlier restore and not changed by the process since is left as
    // it is now and notified as restored.
    std::uint32_t Restore(const SessionId& sessionId, std::uint64_t processId);

    // The observer is given a line for each restore that left files as an earlier restore wrote
    // them back, or that a stop of its session cut short (on the restoring thread). Set it before
    // the restorer is used.
    void ObserveRestores(std::function<void(const std::string& line)> observer) { observer_ = std::move(observer); }

    // The process changed the file: the next restore writes it back again, in every session.
    // Under the table's lock (the change's own).
    static void ProcessChanged(SessionTable::Sessions& sessions, std::uint64_t processId, std::wstring_view dosPath);

private:
    SessionTable& sessions_;
    SessionNotifierInterface& notifier_;
    std::function<void(const std::string& line)> observer_;
};

}  // namespace Morvane::Platform::DriverSim
