#pragma once

// One session of the stand-in as the session engine keeps it (guarded by the engine's lock).

#include "platform/driver_sim/SessionRecords.h"
#include "platform/driver_sim/SnapshotStore.h"
#include "platform/process/ProcessHandle.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim {

// A protected process, pinned when the item was added so that a later process with the same
// pid is not protected by mistake.
struct SimProcessItem {
    ProcessItemRecord record;
    std::optional<ProcessHandle> process;
};

struct SimSession : SessionSetup {
    SimSession(const SessionId& sessionId, SessionParametersRecord sessionParameters, std::wstring folder,
               const std::filesystem::path& nativeFolder, SnapshotLimits limits)
        : id(sessionId), snapshotFolder(std::move(folder)), snapshots(nativeFolder, limits)
    {
        parameters = std::move(sessionParameters);
    }

    bool IsStarted() const noexcept { return state == SessionState::Started && connection.has_value(); }
    std::uint32_t ModifiedFileCount() const;

    SessionId id;
    std::vector<SimProcessItem> processItems;
    std::map<Actor, std::vector<ModifiedFileRecord>> modifiedFiles;
    std::wstring snapshotFolder;  // Windows form
    SnapshotStore snapshots;
};

// The mask that watches the file, if any: a mask with a '\' matches the whole DOS path, one
// without matches the file name; letter case does not count.
const FileMaskRecord* WatchingMask(const SimSession& session, std::wstring_view dosPath);
bool MatchesPathMask(std::u16string_view mask, std::wstring_view dosPath);

}  // namespace Morvane::Platform::DriverSim
