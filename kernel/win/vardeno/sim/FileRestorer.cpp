#include "kernel/win/vardeno/sim/FileRestorer.h"

#include "kernel/win/vardeno/sim/DrivePath.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace Morvane::Platform::DriverSim {

namespace Api = Kernel::Vardeno::Driver::Api;

namespace {

// The stand-in's line for a restore that left files as an earlier restore wrote them back.
std::string LeftAsTheyAreLine(const SessionId& sessionId, std::uint64_t processId, std::size_t files,
                              const std::vector<std::wstring>& left)
{
    constexpr std::size_t namedFiles = 5;
    std::string names;
    for (std::size_t i = 0; i < left.size() && i < namedFiles; ++i) {
        names += (i == 0 ? "" : ", ") + Text::WideToUtf8(left[i]);
    }
    return "Restore of the files of process " + std::to_string(processId) + " in session " +
           Text::WideToUtf8(SessionIdText(sessionId)) + ": " + std::to_string(left.size()) + " of " +
           std::to_string(files) +
           " were written back by an earlier restore and not changed by the process since; they are left as they "
           "are now (" + names + (left.size() > namedFiles ? ", ..." : "") + ")";
}

}  // namespace

std::uint32_t FileRestorer::Restore(const SessionId& sessionId, std::uint64_t processId)
{
    std::shared_ptr<DriverSession> session;
    std::vector<ModifiedFileRecord> files;
    std::optional<ConnectionKey> connection;
    std::uint64_t stops = 0;
    bool forgotten = false;
    const bool found = sessions_.WithAll([&](SessionTable::Sessions& sessions) {
        const auto found = sessions.find(sessionId);
        if (found == sessions.end()) {
            return false;
        }
        session = found->second;
        if (const auto modified = session->modifiedFiles.find(Actor::Process(processId));
            modified != session->modifiedFiles.end()) {
            files = modified->second;
        } else {
            session->writtenBack.erase(processId);
            forgotten = session->room.Forgotten(Actor::Process(processId));
        }
        connection = session->connection;
        stops = session->stops;
        // None of its copies goes to make room while it is written back.
        session->room.RestoreBegins(processId);
        return true;
    });
    if (!found) {
        return Error::FileNotFound;
    }
    // Whatever way the restore ends, the room hears what it wrote back: what it did not stays kept.
    struct RestoreEnd {
        SessionTable& sessions;
        DriverSession& session;
        std::uint64_t processId;
        SnapshotRoom::RestoreOutcome outcome;
        ~RestoreEnd()
        {
            sessions.WithAll([&](SessionTable::Sessions&) { SnapshotRoom::RestoreEnds(session, processId, outcome); });
        }
    } restoreEnd{sessions_, *session, processId, {}};
    if (forgotten) {
        if (observer_) {
            observer_("Restore of the files of process " + std::to_string(processId) + " in session " +
                      Text::WideToUtf8(SessionIdText(sessionId)) +
                      ": its records were let go to bound what is kept of ended processes; nothing is written back");
        }
        return Error::NotFound;
    }

    // Each file is written back and its client hears of it, in order, and every notice is
    // answered before the request completes. The next file is written back while the client
    // handles the notices before it, a few at most: a restore is not a chain of round trips, each
    // of which waits for a time slice on a busy machine.
    constexpr std::size_t unansweredNotices = 8;
    std::deque<SessionNotifierInterface::ReplyWait> replies;
    std::uint32_t status = Error::Success;
    std::vector<std::wstring> leftAsTheyAre;
    std::size_t notWrittenBack = 0;
    const std::size_t dropped = static_cast<std::size_t>(std::count_if(
        files.begin(), files.end(), [](const ModifiedFileRecord& file) { return file.before.dropped; }));
    const std::size_t uncopied = static_cast<std::size_t>(std::count_if(files.begin(), files.end(), [](const ModifiedFileRecord& file) {
        return file.before.uncopied != Snapshot::Uncopied::No;
    }));
    for (const ModifiedFileRecord& file : files) {
        const auto drivePath = ResolveDrivePath(file.dosPath);
        bool writtenBefore = false;
        const std::uint32_t result = !drivePath ? Error::PathNotFound : sessions_.WithAll([&](SessionTable::Sessions&) {
            // Decided under the lock that a change of the file by the process takes: a file the
            // process changes after this is written back by the next restore; and once the
            // session's stop is answered, nothing more is written back.
            if (session->stops != stops) {
                ++notWrittenBack;
                return Error::OperationAborted;
            }
            const std::wstring key = RecordKey(file.dosPath);
            const auto entry = session->writtenBack.find(processId);
            writtenBefore = entry != session->writtenBack.end() && entry->second.contains(key);
            if (writtenBefore) {
                return Error::Success;
            }
            const std::uint32_t written = session->snapshots.WriteBack(file.before, *drivePath);
            if (written == Error::Success) {
                session->writtenBack[processId].insert(key);
            }
            return written;
        });
        if (writtenBefore) {
            leftAsTheyAre.push_back(file.dosPath);
        }
        if (result != Error::Success) {
            restoreEnd.outcome.notBack.insert(RecordKey(file.dosPath));
        }
        if (result != Error::Success && status == Error::Success) {
            status = result;
        }
        if (connection) {
            Api::FileRestoreNotification restored;
            restored.volumeName = file.volumeName;
            restored.path = file.pathOnVolume;
            restored.restoredVolumeName = file.volumeName;
            restored.restoredPath = file.pathOnVolume;
            restored.processId = processId;
            restored.result = result;
            if (replies.size() == unansweredNotices) {
                replies.front()();
                replies.pop_front();
            }
            replies.push_back(notifier_.NotifyAsync(*connection, restored));
        }
    }
    for (const auto& reply : replies) {
        reply();
    }
    restoreEnd.outcome.records = files.size();
    if (!leftAsTheyAre.empty() && observer_) {
        observer_(LeftAsTheyAreLine(sessionId, processId, files.size(), leftAsTheyAre));
    }
    if (dropped != 0 && observer_) {
        observer_("Restore of the files of process " + std::to_string(processId) + " in session " +
                  Text::WideToUtf8(SessionIdText(sessionId)) + ": " + std::to_string(dropped) + " of " +
                  std::to_string(files.size()) +
                  " had their snapshots dropped to make room in the snapshot store; they are not restored");
    }
    if (uncopied != 0 && observer_) {
        observer_("Restore of the files of process " + std::to_string(processId) + " in session " +
                  Text::WideToUtf8(SessionIdText(sessionId)) + ": " + std::to_string(uncopied) + " of " +
                  std::to_string(files.size()) +
                  " were changed without a snapshot (too large for the snapshot store, or no room could be made in "
                  "it); they are not restored");
    }
    if (notWrittenBack != 0 && observer_) {
        observer_("Restore of the files of process " + std::to_string(processId) + " in session " +
                  Text::WideToUtf8(SessionIdText(sessionId)) + ": its session was stopped after " +
                  std::to_string(files.size() - notWrittenBack) + " of " + std::to_string(files.size()) +
                  " files; the other " + std::to_string(notWrittenBack) + " are not written back");
    }
    return status;
}

void FileRestorer::ProcessChanged(SessionTable::Sessions& sessions, std::uint64_t processId, std::wstring_view dosPath)
{
    std::optional<std::wstring> key;
    for (auto& [id, session] : sessions) {
        const auto written = session->writtenBack.find(processId);
        if (written == session->writtenBack.end()) {
            continue;
        }
        if (!key) {
            key = RecordKey(dosPath);
        }
        written->second.erase(*key);
    }
}

}  // namespace Morvane::Platform::DriverSim
