/*
 * Keeps a table of real processes under unique names and starts, watches and kills them. A process
 * is either a direct child, collected with waitpid, or a child started by another process through
 * its HelperChannel and then watched through a pidfd. The public methods that touch the table hold
 * mutex_ throughout, while CollectEnded and End take no lock and rely on the caller's. Ended
 * processes keep their record until a new start reuses the name.
 */
#include "platform/driver_sim/scenario/ScenarioProcesses.h"

#include "platform/driver_sim/scenario/ProgramSpawn.h"
#include "platform/driver_sim/scenario/ScenarioPath.h"
#include "platform/driver_sim/scenario/ScenarioProcessHelper.h"
#include "platform/fs/FileDescriptor.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim::Scenario {

// ownChild decides how the end is noticed: waitpid when true, the pidfd when false. The channel is
// null for an ordinary program, and again once the process has ended.
struct ScenarioProcesses::Entry {
    StartedProcess record;
    bool ownChild = true;                    // a child of the stand-in, collected with waitpid
    FileDescriptor pidfd;                    // a child of another scenario process
    std::unique_ptr<HelperChannel> channel;  // the stand-in's own program
};

namespace {

// Collects the stand-in's child if it has ended (or, with wait set, once it ends), retrying on
// interruption. False while it runs; a child that is no longer ours counts as ended.
bool Collect(StartedProcess& process, bool wait)
{
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(process.pid, &status, wait ? 0 : WNOHANG);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done == 0) {
            return false;
        }
        // The raw wait status is kept, so exit code 3 is stored as 768 and a SIGKILL as 9. When
        // waitpid fails, exitStatus stays empty although the process is marked as ended.
        if (done == process.pid) {
            process.exitStatus = status;
        }
        process.running = false;
        return true;
    }
}

// Whether the process behind the pidfd has ended (or, with wait set, once it ends).
bool HasEnded(int pidfd, bool wait)
{
    // A pidfd becomes readable when its process ends, so poll gives 1 then and 0 while it runs.
    // This also works for processes that waitpid refuses because they are not our children.
    pollfd item{pidfd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&item, 1, wait ? -1 : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready != 0;
    }
}

}  // namespace

// Defaulted here, where Entry is complete, because the map's unique_ptr needs the full type to
// destroy it.
ScenarioProcesses::ScenarioProcesses() = default;

ScenarioProcesses::~ScenarioProcesses()
{
    EndAll();
}

void ScenarioProcesses::SetHelperProgram(const std::filesystem::path& program)
{
    std::lock_guard lock(mutex_);
    helperProgram_ = program;
}

StartedProcess ScenarioProcesses::Start(const std::string& name, const std::filesystem::path& givenProgram,
                                        const std::vector<std::string>& givenArguments, const StartOptions& options)
{
    std::lock_guard lock(mutex_);
    CollectEnded();
    if (const auto found = processes_.find(name); found != processes_.end() && found->second->record.running) {
        throw StepFailure("process \"" + name + "\" is already running (pid " +
                          std::to_string(found->second->record.pid) + ")");
    }
    // Asking for threads implies the helper: threads = 2 with helper = false still runs
    // helperProgram_, and the given program and arguments are ignored.
    const bool helper = options.helper || options.threads > 0;
    if (helper && helperProgram_.empty()) {
        throw StepFailure("the stand-in's own program is not known: process \"" + name + "\" cannot be one");
    }
    Entry* parent = nullptr;
    if (!options.parent.empty()) {
        const auto found = processes_.find(options.parent);
        if (found == processes_.end() || !found->second->record.running) {
            throw StepFailure("no running process is named \"" + options.parent + "\"");
        }
        parent = found->second.get();
        if (!parent->channel) {
            throw StepFailure("process \"" + options.parent + "\" runs another program and cannot start children");
        }
    }

    auto entry = std::make_unique<Entry>();
    StartedProcess& started = entry->record;
    started.name = name;
    started.program = helper ? helperProgram_ : givenProgram;
    started.arguments = helper ? std::vector<std::string>{kScenarioProcessMode} : givenArguments;
    started.helper = helper;
    std::optional<std::pair<FileDescriptor, FileDescriptor>> control;
    if (helper) {
        control = MakeControlPair();
    }
    const std::optional<int> childControl = control ? std::optional<int>(control->second.Get()) : std::nullopt;
    if (parent == nullptr) {
        started.pid = SpawnProgram(started.program, started.arguments, childControl);
        started.parentPid = ::getpid();
    } else {
        // waitpid cannot collect a grandchild, so the entry keeps the pidfd that comes with the
        // answer.
        HelperChannel::Child child = parent->channel->StartChild(started.program, started.arguments, childControl);
        started.pid = child.pid;
        started.parentPid = parent->record.pid;
        entry->ownChild = false;
        entry->pidfd = std::move(child.pidfd);
    }
    if (control) {
        control->second.Reset();  // the helper holds its end now
        entry->channel = std::make_unique<HelperChannel>(std::move(control->first));
    }
    if (options.threads > 0) {
        try {
            started.threads = entry->channel->StartThreads(options.threads);
        } catch (...) {
            // The process already runs but is not in the table yet, so EndAll could not reach it;
            // it is killed here before the error goes on.
            End(*entry);
            throw;
        }
    }
    const StartedProcess record = started;
    // Replaces the ended record of the same name, if there is one.
    processes_[name] = std::move(entry);
    return record;
}

void ScenarioProcesses::End(Entry& entry)
{
    StartedProcess& process = entry.record;
    // Lets Stop and EndAll meet an entry that has already ended, whose pid may by now belong to
    // another process.
    if (!process.running) {
        return;
    }
    if (entry.ownChild) {
        // Still our unreaped child, so the pid cannot have been reused.
        ::kill(process.pid, SIGKILL);
        Collect(process, true);
    } else {
        // The pidfd names the process itself, whoever collects it.
        ::syscall(SYS_pidfd_send_signal, entry.pidfd.Get(), SIGKILL, nullptr, 0);
        // Waits for the death but gets no wait status, so exitStatus stays empty for these
        // processes.
        HasEnded(entry.pidfd.Get(), true);
        process.running = false;
    }
    entry.channel.reset();
}

StartedProcess ScenarioProcesses::Stop(const std::string& name)
{
    std::lock_guard lock(mutex_);
    const auto found = processes_.find(name);
    if (found == processes_.end()) {
        throw StepFailure("no process is named \"" + name + "\"");
    }
    // Ends this entry alone: children the process had started stay in the table, still reachable
    // through their own pidfds.
    End(*found->second);
    return found->second->record;
}

std::optional<StartedProcess> ScenarioProcesses::Find(const std::string& name)
{
    std::lock_guard lock(mutex_);
    CollectEnded();
    const auto found = processes_.find(name);
    if (found == processes_.end()) {
        return std::nullopt;
    }
    return found->second->record;
}

std::vector<StartedProcess> ScenarioProcesses::List()
{
    std::lock_guard lock(mutex_);
    CollectEnded();
    std::vector<StartedProcess> list;
    for (const auto& [name, entry] : processes_) {
        list.push_back(entry->record);
    }
    return list;
}

void ScenarioProcesses::EndAll()
{
    std::lock_guard lock(mutex_);
    // Children of scenario processes first, while their parents still collect them.
    for (const bool ownChildren : {false, true}) {
        // With "dropper" as the parent of "payload", name order alone would kill "dropper" first;
        // the first pass takes "payload" because its ownChild is false.
        for (auto& [name, entry] : processes_) {
            if (entry->ownChild == ownChildren) {
                End(*entry);
            }
        }
    }
}

void ScenarioProcesses::CollectEnded()
{
    for (auto& [name, entry] : processes_) {
        StartedProcess& process = entry->record;
        if (!process.running) {
            continue;
        }
        // Neither check blocks. Collect clears running itself but HasEnded does not, hence the
        // assignment below.
        if (entry->ownChild ? Collect(process, false) : HasEnded(entry->pidfd.Get(), false)) {
            process.running = false;
            entry->channel.reset();
        }
    }
}

}  // namespace Morvane::Platform::DriverSim::Scenario
