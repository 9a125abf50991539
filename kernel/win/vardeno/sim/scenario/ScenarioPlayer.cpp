#include "kernel/win/vardeno/sim/scenario/ScenarioPlayer.h"

#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"
#include "kernel/win/vardeno/sim/scenario/StepRunner.h"
#include "platform/text/TextConversion.h"

#include <chrono>
#include <type_traits>
#include <utility>

namespace Morvane::Platform::DriverSim::Scenario {

ScenarioPlayer::ScenarioPlayer(ScenarioWorld& world, ScenarioDriverInterface& driver, std::function<bool()> abandoned)
    : world_(world), driver_(driver), salt_(NewReplaySalt()), abandoned_(std::move(abandoned))
{
}

bool ScenarioPlayer::GivenUp() const
{
    return world_.IsShuttingDown() || (abandoned_ && abandoned_());
}

namespace {

// How often a held process, and a turn given up, are looked at again.
constexpr std::chrono::milliseconds kLookAgain{2};

}  // namespace

void ScenarioPlayer::LeaveTurn()
{
    if (turn_ != nullptr && turn_->owns_lock()) {
        turn_->unlock();
    }
}

void ScenarioPlayer::TakeTurnBack()
{
    while (!HasTurn() && !GivenUp()) {
        (void)turn_->try_lock_for(kLookAgain);
    }
}

bool ScenarioPlayer::HasTurn() const
{
    return turn_ == nullptr || turn_->owns_lock();
}

bool ScenarioPlayer::WaitWhileHeld(const std::function<ActorLook()>& look)
{
    bool held = false;
    bool heldAtLastLook = false;
    for (;;) {
        const ActorLook now = look();
        // A held thread is seen only by looking: the tracer's stop reaches the tracer alone.
        if (!GivenUp() && now.running && (now.stopped || driver_.HoldsInjectedThreadOf(now.id))) {
            held = held || !now.stopped;
            heldAtLastLook = true;
            LeaveTurn();
            world_.Wait(kLookAgain);
            continue;
        }
        // A held thread lets go as it is let go or as its process is killed: a kill that came
        // after the process was last looked at (above) shows when it is looked at once more.
        if (std::exchange(heldAtLastLook, false)) {
            continue;
        }
        if (HasTurn() || GivenUp()) {
            return held;
        }
        // Looked at again once the turn is back: another scenario's steps may have played since.
        TakeTurnBack();
    }
}

std::optional<StartedProcess> ScenarioPlayer::WaitOnNamed(const std::string& name, bool& held)
{
    std::optional<StartedProcess> process;
    held = WaitWhileHeld([&] {
        // The turn is given up only once the process is seen stopped (the only time the table
        // asks whether to give up) or held.
        process = world_.Processes().WaitWhileStopped(name, [this] {
            LeaveTurn();
            return GivenUp();
        });
        return ActorLook{process && process->running, false, process ? process->id : 0};
    });
    return process;
}

PidProcessLook ScenarioPlayer::WaitOnPid(std::uint32_t pid)
{
    PidProcessLook process;
    WaitWhileHeld([&] {
        process = pids_.Look(pid);
        using State = PidProcessLook::State;
        return ActorLook{process.state != State::Ended, process.state == State::Stopped, process.id};
    });
    return process;
}

namespace {

// "write C:\Users\Public\Documents\a.txt": the verb, and the file or folder the step names.
std::string StepSubject(const Step& step, HostFiles hostFiles)
{
    return std::visit(
        [&](const auto& action) {
            if constexpr (requires { action.path; }) {
                try {
                    return step.verb + " " + Text::WideToUtf8(ResolveScenarioPath(action.path, hostFiles).windowsPath);
                } catch (const std::exception&) {
                    return step.verb + " " + action.path;
                }
            }
            return step.verb;
        },
        step.action);
}

// Whether the step changes a file or folder when it is played.
bool ChangesFiles(const Step& step)
{
    return std::visit(
        [](const auto& action) {
            using Action = std::decay_t<decltype(action)>;
            return std::is_same_v<Action, CreateStep> || std::is_same_v<Action, WriteStep> ||
                   std::is_same_v<Action, OverwriteStep> || std::is_same_v<Action, TruncateStep> ||
                   std::is_same_v<Action, RenameStep> || std::is_same_v<Action, ReplaceStep> ||
                   std::is_same_v<Action, DeleteStep> || std::is_same_v<Action, FolderStep>;
        },
        step.action);
}

// The record of an ended process that a stop step did not end.
bool EndedFromElsewhere(const std::optional<StartedProcess>& process)
{
    return process && !process->running && process->timeline.endedBy != ProcessEnd::Scenario;
}

}  // namespace

StepReport ScenarioPlayer::PlayStep(const Step& step)
{
    StepReport report;
    report.line = step.line;
    report.verb = step.verb;
    const std::string prefix = "line " + std::to_string(step.line) + ": ";
    const auto stopping = [&] {
        report.ok = false;
        report.text = prefix + step.verb + " failed: " +
                      (world_.IsShuttingDown() ? "the stand-in is stopping" : "the replay's client has gone");
        return report;
    };
    const auto failed = [&](const std::string& done, const std::exception& error) {
        report.ok = false;
        report.text = prefix + (done.empty() ? step.verb : done) + ": failed: " + error.what();
        return report;
    };
    if (GivenUp()) {
        return stopping();
    }
    const std::string* acting =
        step.actor && step.actor->kind == Actor::Kind::Process ? &step.actor->name : nullptr;
    const std::optional<std::uint32_t> actingPid =
        step.actor && step.actor->kind == Actor::Kind::Pid ? std::optional(step.actor->pid) : std::nullopt;
    bool stopSeenBefore = false;
    auto begun = std::chrono::steady_clock::now();
    // The step was not played: its process (named, or "pid 4242") had ended, as "process ..." + end says.
    const auto notPlayed = [&](const std::string& name, std::uint32_t pid, const std::string& process,
                               const std::string& end) {
        report.ok = false;
        report.notPlayed = true;
        report.endedProcess = name;
        report.text = prefix + StepSubject(step, world_.HostFilesRule()) + " by " + name +
                      (actingPid ? "" : " (pid " + std::to_string(pid) + ")") + ": not played: process " + process +
                      " " + end;
        return report;
    };
    const auto notPlayedFor = [&](const StartedProcess& process) {
        return notPlayed(process.name, static_cast<std::uint32_t>(process.pid), "\"" + process.name + "\"",
                         DescribeEnd(process.timeline));
    };
    const auto notPlayedByPid = [&](const PidProcessLook& process) {
        return notPlayed("pid " + std::to_string(*actingPid), *actingPid, "with pid " + std::to_string(*actingPid),
                         process.end);
    };
    if (acting != nullptr) {
        // A stopped process, or one whose injected thread is held, does nothing until it
        // continues or ends.
        bool held = false;
        const auto process = WaitOnNamed(*acting, held);
        if (GivenUp()) {
            return stopping();
        }
        if (EndedFromElsewhere(process)) {
            return notPlayedFor(*process);
        }
        if (held) {
            heldSeen_.insert(*acting);
        }
        stopSeenBefore = (process && process->timeline.stoppedMs.has_value()) || heldSeen_.contains(*acting);
        begun = std::chrono::steady_clock::now();
    }
    if (actingPid) {
        // The same for a process named by its pid, the one it named at the replay's first step
        // naming it; a zombie has ended.
        PidProcessLook process;
        try {
            process = WaitOnPid(*actingPid);
        } catch (const std::exception& error) {
            return failed("", error);
        }
        if (GivenUp()) {
            return stopping();
        }
        if (process.state == PidProcessLook::State::Ended) {
            return notPlayedByPid(process);
        }
    }
    StepRunner runner(world_, driver_, step, salt_, pids_, abandoned_);
    try {
        runner.Run();
        report.text = prefix + runner.Written();
        if (acting != nullptr && ChangesFiles(step)) {
            world_.Processes().NoteChange(*acting, begun, stopSeenBefore);
        }
    } catch (const std::exception& error) {
        const std::string done = runner.Written();
        if (actingPid && done.empty()) {
            // It ended before the step could act for it.
            if (const auto process = EndedByPid(*actingPid)) {
                return notPlayedByPid(*process);
            }
        }
        const auto process = acting != nullptr ? world_.Processes().Find(*acting) : std::nullopt;
        if (EndedFromElsewhere(process) && done.empty()) {
            return notPlayedFor(*process);  // it ended before the step could act for it
        }
        failed(done, error);
        if (EndedFromElsewhere(process)) {
            report.endedProcess = *acting;
        }
    }
    return report;
}

std::optional<PidProcessLook> ScenarioPlayer::EndedByPid(std::uint32_t pid)
{
    try {
        if (PidProcessLook process = pids_.Look(pid); process.state == PidProcessLook::State::Ended) {
            return process;
        }
    } catch (const std::exception&) {
        // Not known to have ended: the step's own failure stands.
    }
    return std::nullopt;
}

bool ScenarioPlayer::Play(const ScenarioScript& script, const std::function<void(const StepReport&)>& report)
{
    for (const Step& step : script.steps) {
        const StepReport stepReport = PlayStep(step);
        report(stepReport);
        if (!stepReport.ok) {
            return false;
        }
    }
    return true;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
