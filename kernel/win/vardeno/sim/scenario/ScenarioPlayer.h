#pragma once

// Plays a scenario: carries out each step on real processes and files, has the driver keep and
// record what changes, sends the step's notifications, and reports one line per step with what
// happened and what the sessions answered. It stops at the first step that fails. A step whose
// acting process is stopped (SIGSTOP) or frozen, or holds a thread another process created in it that a
// client holds (suspended alone), waits until the process continues or ends, and meanwhile lets
// another scenario play when it shares a turn with others (ShareTurn); one whose acting process
// was ended other than by a stop step is not played. A process named by its pid is the one that
// held the pid at the replay's first step naming it, and is waited on the same way; a step for it
// is not played once it has ended, also while its parent has not collected it (a zombie), and a
// later holder of its pid is not acted for.
//
//   ScenarioPlayer player(world, driver);
//   bool allPlayed = player.Play(script, [](const StepReport& report) { std::puts(report.text.c_str()); });

#include "kernel/win/vardeno/sim/scenario/ContentCipher.h"
#include "kernel/win/vardeno/sim/scenario/PidNamedProcesses.h"
#include "kernel/win/vardeno/sim/scenario/Scenario.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioDriver.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioWorld.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Morvane::Platform::DriverSim::Scenario {

struct StepReport {
    std::size_t line = 0;
    std::string verb;
    bool ok = true;
    // "line 3: write C:\...\a.txt by attacker (pid 4242): 1024 bytes at 0; FileWrite -> ..."
    std::string text;
    // The acting process was ended other than by a stop step: named here ("attacker", or
    // "pid 4242" for one named by its pid). With notPlayed the step was not played at all ("...:
    // not played: process "attacker" was ended from outside (signal 9)", "...: not played: process
    // with pid 4242 has ended"); without it, the step failed as the process ended.
    std::optional<std::string> endedProcess;
    bool notPlayed = false;
};

class ScenarioPlayer {
public:
    // A player is one replay: the files it enciphers with the default key get nonces of their
    // own in it (ContentCipher.h).
    // abandoned: whether the replay has been given up (its client went away): the step being
    // played ends at its next wait, and no further step is played.
    ScenarioPlayer(ScenarioWorld& world, ScenarioDriverInterface& driver, std::function<bool()> abandoned = {});

    // True when every step was played.
    bool Play(const ScenarioScript& script, const std::function<void(const StepReport&)>& report);

    // One step: its report.
    StepReport PlayStep(const Step& step);

    // The turn that lets one scenario play at a time, held by the caller while this one plays:
    // given up while a step waits on a held process, so that another scenario may play
    // meanwhile, and taken back before the step plays on (once the other gives it up: it ends
    // or waits in its turn), unless the replay is given up first.
    void ShareTurn(std::unique_lock<std::timed_mutex>& turn) noexcept { turn_ = &turn; }

private:
    // What a look at the acting process found.
    struct ActorLook {
        bool running = false;  // not ended
        bool stopped = false;
        std::uint64_t id = 0;
    };
    // Looks at the acting process until it is neither stopped nor holds a held injected thread,
    // giving the turn up meanwhile, and until this player has the turn (or the replay is given
    // up); whether an injected thread of it was found held.
    bool WaitWhileHeld(const std::function<ActorLook()>& look);
    // The same for a process the scenario started: its record then, and whether it was held.
    std::optional<StartedProcess> WaitOnNamed(const std::string& name, bool& held);
    // The same for the process a pid names in this replay (PidNamedProcesses.h): the last look.
    PidProcessLook WaitOnPid(std::uint32_t pid);
    // The last look at the process the pid names, when it has ended.
    std::optional<PidProcessLook> EndedByPid(std::uint32_t pid);
    bool GivenUp() const;
    void LeaveTurn();
    // Waits for the turn; returns when it is held or the replay is given up.
    void TakeTurnBack();
    bool HasTurn() const;

    ScenarioWorld& world_;
    ScenarioDriverInterface& driver_;
    const ReplaySalt salt_;
    PidNamedProcesses pids_;
    std::function<bool()> abandoned_;
    // The processes seen held by an injected thread: their later changes come after a hold.
    std::set<std::string> heldSeen_;
    std::unique_lock<std::timed_mutex>* turn_ = nullptr;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
