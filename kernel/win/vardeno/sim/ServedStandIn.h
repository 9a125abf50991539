#pragma once

// The stand-in as the program vardeno_driver_sim serves it: the whole driver stand-in (control
// devices, communication port, the minifilter's logic), and its command endpoint through which
// the "replay", "status" and "droppedNotices" commands reach it (the last answers what a kept
// session's queue dropped, as platform/driver_sim/DroppedNoticesReader.h reads it). Scenarios are played
// one at a time, but one whose step waits on a held process (stopped, or holding an injected
// thread a client holds) lets another play meanwhile and plays on once that one ends or waits in
// its turn; the processes they start live until they are stopped or the stand-in stops.
// While it serves, a thread of its own ends the sessions that nobody will use any more: a kept
// session no client took over within DriverStandInOptions::keptSessionLifetime, and the sessions
// of clients that ended ("Session <id> ended: <why>").
//
//   SimLog log(SimLog::DefaultFile(), verbose);
//   ServedStandIn server(log);
//   if (server.Start() == 0) { ... wait for SIGTERM ... server.Stop(); }

#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "kernel/win/vardeno/sim/CommandEndpoint.h"
#include "kernel/win/vardeno/sim/SimLog.h"
#include "kernel/win/vardeno/sim/scenario/EngineScenarioDriver.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioWorld.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Morvane::Platform::DriverSim {

class ServedStandIn {
public:
    // The options' observers are the server's own.
    explicit ServedStandIn(SimLog& log, DriverStandInOptions options = {});
    ~ServedStandIn();
    ServedStandIn(const ServedStandIn&) = delete;
    ServedStandIn& operator=(const ServedStandIn&) = delete;

    // Serves every endpoint: 0, or the status of the first that could not be served (then
    // none is).
    std::uint32_t Start();
    // Ends the scenario being played, closes the port (failing the waits for replies), ends
    // the processes the scenarios started and removes every endpoint.
    void Stop();

    // The handling of one request of the program's commands (the console's handler). A request
    // that throws is answered as failed; the stand-in goes on serving. A replay whose client has
    // gone (gone()) stops at once and lets the next scenario play.
    void HandleRequest(std::string_view request, const CommandEndpoint::Emit& emit,
                       const CommandEndpoint::Gone& gone = {});

    Scenario::ScenarioWorld& World() noexcept { return world_; }
    DriverStandIn& StandIn() noexcept { return *standIn_; }

private:
    DriverStandInOptions Observed(DriverStandInOptions options);
    void Handle(std::string_view request, const CommandEndpoint::Emit& emit, const CommandEndpoint::Gone& gone);
    // keepGoing: the steps of a process ended from outside are reported as not played and the
    // others played on, rather than the scenario stopping at the first of them.
    void Replay(std::string_view name, std::string_view text, bool keepGoing, const CommandEndpoint::Emit& emit,
                const CommandEndpoint::Gone& gone);
    std::string StatusText();
    // The answer line of "droppedNotices" for the session with the id's text.
    std::string DroppedNoticesLine(std::string_view session);
    // The sweeper's thread: ends, each with a log line, the kept sessions that no client took
    // over within the options' lifetime and the sessions of clients that ended.
    void SweepSessions();

    SimLog& log_;
    std::unique_ptr<DriverStandIn> standIn_;
    Scenario::EngineScenarioDriver scenarioDriver_;
    Scenario::ScenarioWorld world_;
    CommandEndpoint console_;
    std::timed_mutex playMutex_;
    bool started_ = false;
    std::chrono::steady_clock::duration keptSessionLifetime_;
    std::mutex sweepMutex_;
    std::condition_variable sweepWake_;
    bool sweepStopping_ = false;
    std::thread sweeper_;
};

}  // namespace Morvane::Platform::DriverSim
