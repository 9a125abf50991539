#pragma once

// What a scenario needs of the driver while it plays: carry out a file operation as the driver
// sees it (keep the file first, change it, record it against the process or connection, tell
// the sessions watching it), send the other notifications, and restore or drop what a process
// changed; each with the answers of the sessions. EngineScenarioDriver.h gives it over the
// stand-in's minifilter; tests may fake it.

#include "contracts/vardeno/Notification.h"
#include "kernel/win/vardeno/sim/ReplyReader.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

namespace Api = Morvane::Kernel::Vardeno::Driver::Api;

// Who acts, as the driver names it in notifications.
struct ActorIdentity {
    std::uint32_t modifier = 0;  // 0 a local process, 1 a network connection
    std::uint64_t id = 0;        // the process's driver id (DriverProcessId.h), or the connection id
    std::uint32_t pid = 0;       // a process's system-wide id
    std::string label;           // for reports: "attacker (pid 4242)"

    DriverSim::Actor AsActor() const
    {
        return modifier == 1 ? DriverSim::Actor::Connection(id) : DriverSim::Actor::Process(id);
    }
};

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
    std::string session;               // the session's id, or the connection when no session has it
    Api::PacketType type = Api::PacketType::FileWrite;
    std::string notification;          // its kind and ranges: "FileWrite change 0x0+0x10, past range 0x0+0x10"
    std::string outcome;               // "replied", "no reply in time", "port closed", ...
    std::optional<DriverReply> reply;  // the reply's fields; nothing when no well-formed reply came
};

struct DriverOutcome {
    std::uint32_t status = 0;  // Win32; for a file operation, not 0 means nothing changed
    std::vector<Delivery> deliveries;
    std::string summary;       // what came of it as a whole, when there is more to say
    std::string deniedBy;      // the session that denied the operation or question, if one did
    std::vector<QueuedFor> queued;  // the sessions that queued the notification for a client to come
};

class ScenarioDriverInterface {
public:
    virtual ~ScenarioDriverInterface() = default;

    // A change of a file is first put to the sessions whose self-defense items cover it, as the
    // driver's pre-operation callback does; a denial fails it (status 5) and leaves the file.
    virtual DriverOutcome PlayFile(const ActorIdentity& actor, const FileActivity& activity) = 0;
    // The same for a folder made, removed or renamed.
    virtual DriverOutcome PlayFolder(const ActorIdentity& actor, const FolderActivity& activity) = 0;
    // Access questions go to the sessions whose self-defense items cover them; other
    // notifications go to every started session.
    virtual DriverOutcome Notify(const Api::Notification& notification) = 0;
    virtual void DeclareConnection(const ConnectionRecord& connection) = 0;
    // Writes back every file the process changed, in every session that kept them.
    virtual DriverOutcome RestoreFiles(std::uint64_t processId) = 0;
    // Drops the process's snapshots and lists of changed files in every session.
    virtual DriverOutcome CleanupSnapshots(std::uint64_t processId) = 0;
    // Whether a thread another process created in the process is held by a client (suspended
    // alone): the process then does nothing more, as when it is stopped whole.
    virtual bool HoldsInjectedThreadOf(std::uint64_t processId) const = 0;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
