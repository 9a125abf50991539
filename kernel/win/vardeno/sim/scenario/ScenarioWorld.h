#pragma once

// What scenarios leave behind for the scenarios after them while the stand-in serves: the
// processes they started, the network connections they declared, and which files each actor
// has read whole. Safe to use from several threads.

#include "kernel/win/vardeno/sim/scenario/ScenarioDriver.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioProcesses.h"

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

class ScenarioWorld {
public:
    ScenarioProcesses& Processes() noexcept { return processes_; }

    // A scenario process that ends other than by a stop step (killed, or exited) is reported to
    // the sessions through the driver with the process-delete notification, as a driver reports
    // a process that ends; then handed to reported, if given (for the log).
    void ReportProcessEndsTo(ScenarioDriverInterface& driver,
                             std::function<void(const StartedProcess&)> reported = {});

    // Whether file steps may act on drives that map host folders; refused unless set before
    // the first scenario plays.
    void SetHostFiles(HostFiles hostFiles) noexcept { hostFiles_ = hostFiles; }
    HostFiles HostFilesRule() const noexcept { return hostFiles_; }

    // Declares a connection under a new id; a name already declared is declared anew.
    ConnectionRecord AddConnection(ConnectionRecord connection);
    std::optional<ConnectionRecord> FindConnection(const std::string& name) const;
    std::vector<ConnectionRecord> Connections() const;

    // Reads of whole files, by actor and file (the folded Windows path).
    void NoteWholeRead(const ActorIdentity& actor, const std::wstring& windowsPath);
    bool HasReadWhole(const ActorIdentity& actor, const std::wstring& windowsPath) const;
    // The file is gone from that path: earlier reads of it no longer count.
    void ForgetReads(const std::wstring& windowsPath);

    // Ends the waits of steps being played and refuses new steps; for the stand-in's stop.
    void Shutdown();
    bool IsShuttingDown() const;
    // Waits the time unless Shutdown comes first: true when the whole time passed.
    bool Wait(std::chrono::milliseconds time) const;

private:
    using ReadKey = std::pair<std::pair<std::uint32_t, std::uint64_t>, std::wstring>;

    ScenarioProcesses processes_;
    HostFiles hostFiles_ = HostFiles::Refused;
    mutable std::mutex mutex_;
    mutable std::condition_variable shutdownSignal_;
    bool shuttingDown_ = false;
    std::uint64_t lastConnectionId_ = 0;
    std::map<std::string, ConnectionRecord> connections_;
    std::set<ReadKey> wholeReads_;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
