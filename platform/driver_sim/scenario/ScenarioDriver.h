#pragma once

// What a scenario needs of the driver while it plays: keep a file's content before its first
// change, record the change against the process or connection that made it, send notifications
// to the sessions that are to get them and bring back their answers, and restore or drop what
// a process changed. The stand-in's session engine provides it; tests may fake it.

#include "kernel/win/vardeno/dll/Notification.h"
#include "platform/driver_sim/ReplyReader.h"
#include "platform/driver_sim/scenario/ScenarioPath.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

namespace Api = Morvane::Kernel::Vardeno::Driver::Api;

// Who acts, as the driver names it in notifications.
struct ActorIdentity {
    std::uint32_t modifier = 0;  // 0 a local process, 1 a network connection
    std::uint64_t id = 0;        // the pid, or the connection id
    std::string label;           // for reports: "attacker (pid 4242)"

    bool IsConnection() const noexcept { return modifier == 1; }
};

enum class FileChangeKind { Create, Write, MappedWrite, Overwrite, Truncate, Rename, Replace, Delete };

// A remote client that changes files on a share of this machine.
struct ConnectionRecord {
    std::string name;
    std::uint64_t id = 0;
    std::string address;
    std::uint16_t port = 0;
    std::uint16_t addressFamily = 2;
    std::string userSid;
};

// One session's answer to a notification.
struct Delivery {
    std::string session;               // the session as its id's text
    std::string outcome;               // "replied", "timed out", "port closed", ...
    std::optional<DriverReply> reply;  // the reply's fields, when a well-formed reply came
    DriverReply answer;                // what the driver acts on (defaults when no reply came)
};

// A restoration of what a process changed: its status, the files brought back, and the
// answers to the restore notifications.
struct RestoreOutcome {
    std::uint32_t status = 0;
    std::uint32_t filesRestored = 0;
    std::vector<Delivery> deliveries;
};

class ScenarioDriverInterface {
public:
    virtual ~ScenarioDriverInterface() = default;

    // Before the actor changes the file (or, for a rename, moves it): keeps what it holds now
    // unless it is already kept. 0, or a Win32 status that fails the step before the file is
    // touched.
    virtual std::uint32_t PrepareFileChange(const ActorIdentity& actor, const ResolvedPath& file) = 0;
    // After the change: the file is recorded as modified by the actor. newPath: where a rename
    // or replace moved the file from or to (rename: the new name; replace: the source).
    virtual void RecordFileChange(const ActorIdentity& actor, FileChangeKind kind, const ResolvedPath& file,
                                  const ResolvedPath* otherPath) = 0;
    // Sends the notification to every session that is to get it; their answers in session order.
    virtual std::vector<Delivery> Notify(const Api::Notification& notification) = 0;
    virtual void DeclareConnection(const ConnectionRecord& connection) = 0;
    // Writes back every file the process changed, sending the restore notifications.
    virtual RestoreOutcome RestoreFiles(std::uint64_t processId) = 0;
    // Drops the process's snapshots and its list of changed files: a Win32 status.
    virtual std::uint32_t CleanupSnapshots(std::uint64_t processId) = 0;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
