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

std::optional<StartedProcess> ScenarioPlayer::WaitWhileHeld(const std::string& name, bool& held)
{
    held = false;
    bool heldAtLastLook = false;
    for (;;) {
        // The turn is given up only once the process is seen stopped (the only time the table
        // asks whether to give up) or held.
        auto process = world_.Processes().WaitWhileStopped(name, [this] {
            LeaveTurn();
            return GivenUp();
        });
        // A held thread is seen only by looking: the tracer's stop reaches the tracer alone.
        if (!GivenUp() && process && process->running && driver_.HoldsInjectedThreadOf(process->id)) {
            held = true;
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
            return process;
        }
        // Looked at again once the turn is back: another scenario's steps may have played since.
        TakeTurnBack();
    }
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
    if (GivenUp()) {
        return stopping();
    }
    const std::string* acting =
        step.actor && step.actor->kind == Actor::Kind::Process ? &step.actor->name : nullptr;
    bool stopSeenBefore = false;
    auto begun = std::chrono::steady_clock::now();
    const auto notPlayed = [&](const StartedProcess& process) {
        report.ok = false;
        report.notPlayed = true;
        report.endedProcess = process.name;
        report.text = prefix + StepSubject(step, world_.HostFilesRule()) + " by " + process.name + " (pid " +
                      std::to_string(process.pid) + "): not played: process \"" + process.name + "\" " +
                      DescribeEnd(process.timeline);
        return report;
    };
    if (acting != nullptr) {
        // A stopped process, or one whose injected thread is held, does nothing until it
        // continues or ends.
        bool held = false;
        const auto process = WaitWhileHeld(*acting, held);
        if (GivenUp()) {
            return stopping();
        }
        if (EndedFromElsewhere(process)) {
            return notPlayed(*process);
        }
        if (held) {
            heldSeen_.insert(*acting);
        }
        stopSeenBefore = (process && process->timeline.stoppedMs.has_value()) || heldSeen_.contains(*acting);
        begun = std::chrono::steady_clock::now();
    }
    StepRunner runner(world_, driver_, step, salt_, abandoned_);
    try {
        runner.Run();
        report.text = prefix + runner.Written();
        if (acting != nullptr && ChangesFiles(step)) {
            world_.Processes().NoteChange(*acting, begun, stopSeenBefore);
        }
    } catch (const std::exception& error) {
        const std::string done = runner.Written();
        const auto process = acting != nullptr ? world_.Processes().Find(*acting) : std::nullopt;
        if (EndedFromElsewhere(process) && done.empty()) {
            return notPlayed(*process);  // it ended before the step could act for it
        }
        report.ok = false;
        report.text = prefix + (done.empty() ? step.verb : done) + ": failed: " + error.what();
        if (EndedFromElsewhere(process)) {
            report.endedProcess = *acting;
        }
    }
    return report;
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
