#include "kernel/win/vardeno/sim/scenario/ActingProcesses.h"

#include "kernel/win/vardeno/sim/ProcessOpenFailure.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcessHandle.h"

#include <string>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

// The step fails for the pid its failed open (the last error) named: no process has it, or the
// process, which may run, could not be opened (no descriptor free), each told as what it is.
[[noreturn]] void FailOpenOf(std::uint32_t pid)
{
    const std::uint32_t error = GetLastError();
    if (!NoSuchProcess(error)) {
        throw ProcessOpenFailure(pid, error);
    }
    throw StepFailure("no process has pid " + std::to_string(pid));
}

// The id of the process that holds the pid now: a process of the user's is named by its pid.
std::uint64_t IdOfPid(std::uint32_t pid)
{
    const auto id = RunningProcessId(pid);
    if (!id) {
        FailOpenOf(pid);
    }
    return *id;
}

}  // namespace

ActorIdentity IdentifyActor(ScenarioWorld& world, const Actor& actor)
{
    ActorIdentity identity;
    switch (actor.kind) {
    case Actor::Kind::Process: {
        const auto process = world.Processes().Find(actor.name);
        if (!process) {
            throw StepFailure("no process is named \"" + actor.name + "\"");
        }
        if (!process->running) {
            throw StepFailure("process \"" + actor.name + "\" has ended");
        }
        identity.id = process->id;
        identity.pid = static_cast<std::uint32_t>(process->pid);
        identity.label = actor.name + " (pid " + std::to_string(process->pid) + ")";
        break;
    }
    case Actor::Kind::Pid:
        identity.id = IdOfPid(actor.pid);
        identity.pid = actor.pid;
        identity.label = "pid " + std::to_string(actor.pid);
        break;
    case Actor::Kind::Connection: {
        const auto connection = world.FindConnection(actor.name);
        if (!connection) {
            throw StepFailure("no connection is named \"" + actor.name + "\"");
        }
        identity.modifier = 1;
        identity.id = connection->id;
        identity.label = "connection " + actor.name + " (id " + std::to_string(connection->id) + ", " +
                         connection->address + ")";
        break;
    }
    }
    return identity;
}

std::uint64_t TargetId(ScenarioWorld& world, const ProcessRef& target)
{
    if (!target.name.empty()) {
        const auto process = world.Processes().Find(target.name);
        if (!process) {
            throw StepFailure("no process is named \"" + target.name + "\"");
        }
        return process->id;
    }
    return IdOfPid(target.pid);
}

std::uint32_t TargetPid(ScenarioWorld& world, const ProcessRef& target)
{
    if (!target.name.empty()) {
        const auto process = world.Processes().Find(target.name);
        if (!process) {
            throw StepFailure("no process is named \"" + target.name + "\"");
        }
        return static_cast<std::uint32_t>(process->pid);
    }
    if (!ProcessHandle::Open(target.pid)) {
        FailOpenOf(target.pid);
    }
    return target.pid;
}

std::uint32_t ThreadId(ScenarioWorld& world, const std::optional<std::uint32_t>& id,
                       const std::optional<NamedThread>& named, const ProcessRef& target)
{
    if (named) {
        const auto process = world.Processes().Find(named->process);
        if (!process) {
            throw StepFailure("no process is named \"" + named->process + "\"");
        }
        if (named->index > process->threads.size()) {
            throw StepFailure("process \"" + named->process + "\" has " + std::to_string(process->threads.size()) +
                              " threads, no thread " + named->process + "#" + std::to_string(named->index));
        }
        return process->threads[named->index - 1];
    }
    return id.value_or(TargetPid(world, target));
}

}  // namespace Morvane::Platform::DriverSim::Scenario
