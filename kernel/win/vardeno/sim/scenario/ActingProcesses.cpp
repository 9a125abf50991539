/*
 * Turns the names, pids and thread references of a scenario step into the ids and labels that the
 * driver side works with. Names are looked up in the scenario's world, while pids go through
 * RunningByPid and the replay's table. Whatever cannot be resolved ends in a StepFailure whose
 * text tells which reference failed. ThreadId builds on TargetPid when no thread is named by
 * process and index.
 */
#include "kernel/win/vardeno/sim/scenario/ActingProcesses.h"

#include <string>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

// A look at the process the pid names in this replay, while it has not ended; StepFailure once it
// has (a zombie has ended; a later holder of the pid is another process).
PidProcessLook RunningByPid(PidNamedProcesses& pids, std::uint32_t pid)
{
    const PidProcessLook look = pids.Look(pid);
    if (look.state == PidProcessLook::State::Ended) {
        throw StepFailure("process with pid " + std::to_string(pid) + " " + look.end);
    }
    return look;
}

}  // namespace

ActorIdentity IdentifyActor(ScenarioWorld& world, PidNamedProcesses& pids, const Actor& actor)
{
    ActorIdentity identity;
    switch (actor.kind) {
    case Actor::Kind::Process: {
        const auto process = world.Processes().Find(actor.name);
        if (!process) {
            throw StepFailure("no process is named \"" + actor.name + "\"");
        }
        // An actor has to be running to act. TargetId and TargetPid make no such check for a
        // process found by name, so an ended one still yields its id or pid there.
        if (!process->running) {
            throw StepFailure("process \"" + actor.name + "\" has ended");
        }
        identity.id = process->id;
        identity.pid = static_cast<std::uint32_t>(process->pid);
        identity.label = actor.name + " (pid " + std::to_string(process->pid) + ")";
        break;
    }
    case Actor::Kind::Pid:
        // The look comes first, since it throws for an ended process before the rest of the
        // identity is filled in.
        identity.id = RunningByPid(pids, actor.pid).id;
        identity.pid = actor.pid;
        identity.label = "pid " + std::to_string(actor.pid);
        break;
    case Actor::Kind::Connection: {
        const auto connection = world.FindConnection(actor.name);
        if (!connection) {
            throw StepFailure("no connection is named \"" + actor.name + "\"");
        }
        // Set for connections alone; the two process cases leave this field at its default. The
        // pid is likewise left unset here.
        identity.modifier = 1;
        identity.id = connection->id;
        identity.label = "connection " + actor.name + " (id " + std::to_string(connection->id) + ", " +
                         connection->address + ")";
        break;
    }
    }
    return identity;
}

std::uint64_t TargetId(ScenarioWorld& world, PidNamedProcesses& pids, const ProcessRef& target)
{
    if (!target.name.empty()) {
        const auto process = world.Processes().Find(target.name);
        if (!process) {
            throw StepFailure("no process is named \"" + target.name + "\"");
        }
        return process->id;
    }
    // By pid, unlike by name, an ended target throws.
    return RunningByPid(pids, target.pid).id;
}

std::uint32_t TargetPid(ScenarioWorld& world, PidNamedProcesses& pids, const ProcessRef& target)
{
    if (!target.name.empty()) {
        const auto process = world.Processes().Find(target.name);
        if (!process) {
            throw StepFailure("no process is named \"" + target.name + "\"");
        }
        return static_cast<std::uint32_t>(process->pid);
    }
    // Called only for its throw when the process has ended; the pid itself is already known.
    RunningByPid(pids, target.pid);
    return target.pid;
}

std::uint32_t ThreadId(ScenarioWorld& world, PidNamedProcesses& pids, const std::optional<std::uint32_t>& id,
                       const std::optional<NamedThread>& named, const ProcessRef& target)
{
    if (named) {
        const auto process = world.Processes().Find(named->process);
        if (!process) {
            throw StepFailure("no process is named \"" + named->process + "\"");
        }
        // Indexes count from 1, so an index equal to the number of threads is still valid: with
        // three threads, 3 passes and 4 throws.
        if (named->index > process->threads.size()) {
            throw StepFailure("process \"" + named->process + "\" has " + std::to_string(process->threads.size()) +
                              " threads, no thread " + named->process + "#" + std::to_string(named->index));
        }
        // `miner#2` reads element 1. The target plays no part when a thread is named this way.
        return process->threads[named->index - 1];
    }
    // The target is resolved even when an explicit thread id is given, so an unknown name or an
    // ended pid fails the step either way. Without an id the pid serves as the thread id, because
    // on Linux a process's main thread has the thread id equal to its pid: target 4242 gives
    // thread 4242.
    const std::uint32_t targetPid = TargetPid(world, pids, target);
    return id.value_or(targetPid);
}

}  // namespace Morvane::Platform::DriverSim::Scenario
