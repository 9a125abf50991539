#pragma once

// What the driver dropped of the notices it kept for a session while the session had no client
// and while it handed them over to the client that took the session over: a service that was
// away (killed, restarting) and took its session over asks it after the start, and again until
// the hand-over has ended, to log it. The processes named keep their record of changed files in the session, so
// their files are still listed and restored from there when they are judged.
//
// Stand-in: a real driver's session information record has no field for it (its 28 bytes are
// taken); the driver stand-in answers it on its command endpoint (DroppedNoticesReader.h).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim {

struct DroppedNotices {
    struct Process {
        std::uint64_t pid = 0;
        std::string image;  // Windows form, UTF-8; empty when unknown
        std::string name;   // the scenario's name for it; empty when none
        std::uint64_t dropped = 0;
    };
    struct Connection {
        std::uint64_t id = 0;
        std::uint64_t dropped = 0;
    };
    std::uint64_t total = 0;
    std::vector<Process> processes;
    std::vector<Connection> connections;
    std::uint64_t unattributed = 0;  // notices about no process or connection
    // The driver is still telling the client what it kept (a takeover's hand-over goes on): the
    // count may still grow; ask again once it has ended.
    bool handingOver = false;
};

class DroppedNoticesReaderInterface {
public:
    virtual ~DroppedNoticesReaderInterface() = default;

    // What the driver dropped for the session with the id's text ("0000001A-0002-...") since it
    // was last kept, hand-over included; a total of 0 when nothing was dropped or the driver does
    // not know the session; nothing when no driver answers the question.
    virtual std::optional<DroppedNotices> Read(const std::string& sessionId) = 0;
};

}  // namespace Morvane::Platform::DriverSim
