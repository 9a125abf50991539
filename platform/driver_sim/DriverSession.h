#pragma once

// One session of a library client as the stand-in keeps it: what the client set up (parameters,
// state, connection, features, watch lists), the files each actor changed with their snapshots,
// and the session's snapshot store. Guarded by the lock of the SessionTable that holds it.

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
struct ProtectedProcess {
    ProcessItemRecord record;
    std::optional<ProcessHandle> process;
};

struct DriverSession : SessionSetup {
    DriverSession(const SessionId& sessionId, SessionParametersRecord sessionParameters, std::wstring folder,
                  const std::filesystem::path& nativeFolder, SnapshotLimits limits)
        : id(sessionId), snapshotFolder(std::move(folder)), snapshots(nativeFolder, limits)
    {
        parameters = std::move(sessionParameters);
    }

    bool IsStarted() const noexcept { return state == SessionState::Started && connection.has_value(); }
    std::uint32_t ModifiedFileCount() const;

    SessionId id;
    std::vector<ProtectedProcess> processItems;
    std::map<Actor, std::vector<ModifiedFileRecord>> modifiedFiles;
    std::wstring snapshotFolder;  // Windows form
    SnapshotStore snapshots;
};

}  // namespace Morvane::Platform::DriverSim
