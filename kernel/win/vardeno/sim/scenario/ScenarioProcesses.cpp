#include "kernel/win/vardeno/sim/scenario/ScenarioProcesses.h"

#include "platform/process/DriverProcessId.h"
#include "platform/process/ProcessFreezer.h"
#include "kernel/win/vardeno/sim/ProcessOpenFailure.h"
#include "kernel/win/vardeno/sim/scenario/ProgramSpawn.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioPath.h"
#include "kernel/win/vardeno/sim/scenario/ScenarioProcessHelper.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim::Scenario {

struct ScenarioProcesses::Entry {
    StartedProcess record;
    bool ownChild = true;                    // a child of the stand-in, collected with waitpid
    bool uncollected = false;                // an own child recorded as ended before it could be collected
    bool signalStopped = false;              // an own child stopped by a signal, as its reports say
    // Every thread of it is ending, held from being collected, and its main thread has not ended
    // yet: it acts no more, and how it ended is known once that thread has ended.
    bool ending = false;
    // The process itself, for the watcher's poll (and the signals to a child of another
    // scenario process); shared so that the watcher polls it without the lock.
    std::shared_ptr<FileDescriptor> pidfd;
    std::unique_ptr<HelperChannel> channel;  // the stand-in's own program
    std::chrono::steady_clock::time_point started;
    // Its place among the ended ones kept (ScenarioProcesses::kEndedKept), once its end is seen.
    std::uint64_t endedTurn = 0;
};

namespace {

// How often the watcher looks whether a running process is stopped.
constexpr std::chrono::milliseconds kWatchTick{2};

std::uint64_t MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A signalfd for SIGCHLD when the calling thread blocks it (as the serving stand-in's threads
// do); otherwise none, and stops are only looked for.
FileDescriptor ChildSignals()
{
    sigset_t blocked;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGCHLD) != 1) {
        return FileDescriptor();
    }
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    return FileDescriptor(::signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC));
}

// The pids of the children whose stop the pending SIGCHLDs tell of.
std::vector<pid_t> ReadStops(int signals)
{
    std::vector<pid_t> stops;
    signalfd_siginfo info{};
    while (signals >= 0 && ::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_code == CLD_STOPPED) {
            stops.push_back(static_cast<pid_t>(info.ssi_pid));
        }
    }
    return stops;
}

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
        if (done == process.pid) {
            process.exitStatus = status;
        }
        process.running = false;
        return true;
    }
}

// What the stand-in's own child reported since it was last asked: its stops, continues and end,
// taken with waitid. A stop followed by a continue before it was asked is reported as continued
// only: it was stopped all the same.
struct ChildReport {
    bool ended = false;
    bool stoppedSince = false;
    std::optional<bool> stoppedNow;  // nothing: no stop or continue reported
};

ChildReport AskChild(StartedProcess& process)
{
    ChildReport report;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG) != 0) {
            if (errno == EINTR) {
                continue;
            }
            report.ended = true;  // no longer ours: ended, how unknown
            return report;
        }
        if (info.si_pid == 0) {
            return report;
        }
        switch (info.si_code) {
        case CLD_STOPPED:
        case CLD_TRAPPED:
            report.stoppedSince = true;
            report.stoppedNow = true;
            continue;
        case CLD_CONTINUED:
            report.stoppedSince = true;
            report.stoppedNow = false;
            continue;
        case CLD_EXITED:
            process.exitStatus = (info.si_status & 0xff) << 8;
            break;
        default:  // killed, or dumped core
            process.exitStatus = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
            break;
        }
        report.ended = true;
        return report;
    }
}

// Whether the process behind the pidfd has ended (or, with wait set, once it ends).
bool HasEnded(int pidfd, bool wait)
{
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

ScenarioProcesses::ScenarioProcesses(ProcFileReader readProcFile)
    : childSignals_(ChildSignals()),
      readProcFile_(readProcFile ? std::move(readProcFile) : ProcFileReading())
{
}

ScenarioProcesses::~ScenarioProcesses()
{
    EndAll();
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) {
        watcher_.join();
    }
}

void ScenarioProcesses::SetHelperProgram(const std::filesystem::path& program)
{
    std::lock_guard lock(mutex_);
    helperProgram_ = program;
}

StartedProcess ScenarioProcesses::Start(const std::string& name, const std::filesystem::path& givenProgram,
                                        const std::vector<std::string>& givenArguments, const StartOptions& options)
{
    std::unique_lock lock(mutex_);
    const std::vector<StartedProcess> ended = Refresh();
    if (!ended.empty()) {
        lock.unlock();
        ReportEnds(ended);
        lock.lock();
    }
    if (const auto found = processes_.find(name); found != processes_.end() && found->second->record.running) {
        throw StepFailure("process \"" + name + "\" is already running (pid " +
                          std::to_string(found->second->record.pid) + ")");
    }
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
        started.pid = spawner_.Spawn(started.program, started.arguments, childControl);
        started.parentPid = ::getpid();
        started.parentId = RunningProcessId(static_cast<std::uint32_t>(::getpid())).value_or(0);
    } else {
        HelperChannel::Child child = parent->channel->StartChild(started.program, started.arguments, childControl);
        started.pid = child.pid;
        started.parentPid = parent->record.pid;
        started.parentId = parent->record.id;
        entry->ownChild = false;
        entry->pidfd = std::make_shared<FileDescriptor>(std::move(child.pidfd));
    }
    entry->started = Clock::now();
    // Read at once, while the pid still names the process just started (the stand-in's own child
    // cannot have been collected yet). One that cannot be opened (no descriptor free) cannot be
    // named: it is ended, and the start fails.
    const auto id = RunningProcessId(static_cast<std::uint32_t>(started.pid));
    if (!id && !NoSuchProcess(GetLastError())) {
        const ProcessOpenFailure failure(static_cast<std::uint32_t>(started.pid), GetLastError());
        End(*entry);
        throw failure;
    }
    started.id = id.value_or(0);
    if (entry->ownChild) {
        // Still our unreaped child: the pidfd cannot name another process.
        entry->pidfd = std::make_shared<FileDescriptor>(static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0)));
    }
    if (control) {
        control->second.Reset();  // the helper holds its end now
        entry->channel = std::make_unique<HelperChannel>(std::move(control->first));
    }
    if (options.threads > 0) {
        try {
            started.threads = entry->channel->StartThreads(options.threads, options.busy);
        } catch (...) {
            End(*entry);
            throw;
        }
    }
    const StartedProcess record = started;
    processes_[name] = std::move(entry);
    StartWatcher();
    changed_.notify_all();
    return record;
}

void ScenarioProcesses::End(Entry& entry)
{
    StartedProcess& process = entry.record;
    if (!process.running) {
        if (entry.uncollected && Collect(process, false)) {
            entry.uncollected = false;  // the tracer has let its thread go: collected now
        }
        return;
    }
    // A process the service holds in the freezer takes its SIGKILL only once let out under cgroup
    // v1: let out after the kill, while the pid is still its own.
    if (entry.ownChild) {
        // Still our unreaped child, so the pid cannot have been reused.
        ::kill(process.pid, SIGKILL);
        Freezer::Release(static_cast<std::uint32_t>(process.pid));
        Collect(process, true);
    } else {
        // The pidfd names the process itself, whoever collects it.
        if (::syscall(SYS_pidfd_send_signal, entry.pidfd->Get(), SIGKILL, nullptr, 0) == 0) {
            Freezer::Release(static_cast<std::uint32_t>(process.pid));
        }
        HasEnded(entry.pidfd->Get(), true);
        process.running = false;
    }
    entry.channel.reset();
}

void ScenarioProcesses::EndAndRecord(Entry& entry)
{
    if (!entry.record.running) {
        End(entry);  // collects one that ended before it could be
        return;
    }
    End(entry);
    ProcessTimeline& timeline = entry.record.timeline;
    timeline.endedMs = MillisecondsSince(entry.started);
    timeline.endedBy = ProcessEnd::Scenario;
    timeline.signal = SIGKILL;
    entry.record.stopped = false;
}

StartedProcess ScenarioProcesses::Stop(const std::string& name)
{
    std::unique_lock lock(mutex_);
    const std::vector<StartedProcess> ended = Refresh();
    const auto found = processes_.find(name);
    StartedProcess record;
    if (found != processes_.end()) {
        EndAndRecord(*found->second);
        record = found->second->record;
    }
    lock.unlock();
    ReportEnds(ended);
    if (found == processes_.end()) {
        throw StepFailure("no process is named \"" + name + "\"");
    }
    return record;
}

std::optional<StartedProcess> ScenarioProcesses::Find(const std::string& name)
{
    std::unique_lock lock(mutex_);
    const std::vector<StartedProcess> ended = Refresh();
    const auto found = processes_.find(name);
    std::optional<StartedProcess> record;
    if (found != processes_.end()) {
        record = found->second->record;
    }
    lock.unlock();
    ReportEnds(ended);
    return record;
}

std::vector<StartedProcess> ScenarioProcesses::List()
{
    std::unique_lock lock(mutex_);
    const std::vector<StartedProcess> ended = Refresh();
    std::vector<StartedProcess> list;
    for (const auto& [name, entry] : processes_) {
        list.push_back(entry->record);
    }
    lock.unlock();
    ReportEnds(ended);
    return list;
}

void ScenarioProcesses::SetEndObserver(EndObserver observer)
{
    std::lock_guard lock(mutex_);
    endObserver_ = std::move(observer);
}

void ScenarioProcesses::NoteChange(const std::string& name, std::chrono::steady_clock::time_point begun,
                                   bool stopSeenBefore)
{
    std::lock_guard lock(mutex_);
    const auto found = processes_.find(name);
    if (found == processes_.end()) {
        return;
    }
    ProcessTimeline& timeline = found->second->record.timeline;
    ++timeline.changes;
    if (!timeline.firstChangeMs) {
        const auto since = begun - found->second->started;
        timeline.firstChangeMs = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
    }
    if (!stopSeenBefore) {
        ++timeline.changesBeforeStop;
    }
}

void ScenarioProcesses::NoteRestore(std::uint64_t processId)
{
    std::lock_guard lock(mutex_);
    for (auto& [name, entry] : processes_) {
        if (entry->record.id == processId) {
            entry->record.timeline.restoredMs = MillisecondsSince(entry->started);
            ++entry->record.timeline.restoredFiles;
        }
    }
}

std::optional<StartedProcess> ScenarioProcesses::WaitWhileStopped(const std::string& name,
                                                                  const std::function<bool()>& giveUp)
{
    for (;;) {
        std::unique_lock lock(mutex_);
        const std::vector<StartedProcess> ended = Refresh();
        const auto found = processes_.find(name);
        std::optional<StartedProcess> record;
        if (found != processes_.end()) {
            const StartedProcess& current = found->second->record;
            if (!current.running || !(current.stopped || found->second->ending) || giveUp()) {
                record = current;
            } else {
                changed_.wait_for(lock, kWatchTick);
            }
        }
        lock.unlock();
        ReportEnds(ended);
        if (record || found == processes_.end()) {
            return record;
        }
    }
}

void ScenarioProcesses::ReportEnds(const std::vector<StartedProcess>& ended)
{
    if (ended.empty()) {
        return;
    }
    EndObserver observer;
    {
        std::lock_guard lock(mutex_);
        observer = endObserver_;
    }
    for (const StartedProcess& process : ended) {
        if (observer) {
            observer(process);
        }
    }
}

void ScenarioProcesses::StartWatcher()
{
    if (!watcher_.joinable()) {
        watcher_ = std::thread([this] { Watch(); });
    }
}

void ScenarioProcesses::Watch()
{
    for (;;) {
        std::vector<std::shared_ptr<FileDescriptor>> held;
        Clock::time_point due;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] {
                return quit_ || std::any_of(processes_.begin(), processes_.end(), [](const auto& item) {
                           return item.second->record.running || item.second->uncollected;
                       });
            });
            if (quit_) {
                return;
            }
            for (const auto& [name, entry] : processes_) {
                if ((entry->record.running || entry->uncollected) && entry->pidfd && entry->pidfd->Get() >= 0) {
                    held.push_back(entry->pidfd);
                }
            }
            // A tick after the last look, whoever made it: the steps of a scenario look at its
            // processes as they play, many times a tick, and need no look of the watcher between.
            due = std::max(lastLook_ + kWatchTick, Clock::now());
        }
        std::vector<pollfd> items;
        for (const auto& pidfd : held) {
            items.push_back(pollfd{pidfd->Get(), POLLIN, 0});
        }
        if (childSignals_.Valid()) {
            items.push_back(pollfd{childSignals_.Get(), POLLIN, 0});
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        const int ready = ::poll(items.data(), items.size(), static_cast<int>(std::max<std::int64_t>(0, wait.count())));

        std::unique_lock lock(mutex_);
        if (ready == 0 && Clock::now() < lastLook_ + kWatchTick) {
            continue;  // looked at meanwhile, and nothing to tell since
        }
        const std::vector<StartedProcess> ended = Refresh();
        lock.unlock();
        changed_.notify_all();
        ReportEnds(ended);
    }
}

void ScenarioProcesses::EndAll()
{
    std::lock_guard lock(mutex_);
    // Children of scenario processes first, while their parents still collect them.
    for (const bool ownChildren : {false, true}) {
        for (auto& [name, entry] : processes_) {
            if (entry->ownChild == ownChildren) {
                EndAndRecord(*entry);
            }
        }
    }
}

std::vector<StartedProcess> ScenarioProcesses::Refresh()
{
    lastLook_ = Clock::now();
    // First what each process reports, then the pending SIGCHLDs. A child sends the SIGCHLD of
    // its stop before it can end, so once its end has been collected here, the stop's SIGCHLD is
    // already pending and is read below, before the end is recorded. Read the other way round,
    // a stop and an end that both fell between the two reads would leave only the end.
    std::vector<std::pair<Entry*, std::optional<int>>> ending;
    for (auto& [name, entry] : processes_) {
        StartedProcess& process = entry->record;
        if (!process.running) {
            KeepEnded(name, *entry);
            if (entry->uncollected && Collect(process, false)) {
                entry->uncollected = false;
            }
            continue;
        }
        bool ended = false;
        if (entry->ownChild) {
            const ChildReport report = AskChild(process);
            ended = report.ended;
            entry->signalStopped = report.stoppedNow.value_or(entry->signalStopped);
            // Frozen, it tells nothing through waitid: the freezer is looked at in its cgroup.
            const bool frozen = !ended && Freezer::IsFrozen(static_cast<std::uint32_t>(process.pid));
            process.stopped = entry->signalStopped || frozen;
            if ((report.stoppedSince || frozen) && !process.timeline.stoppedMs) {
                process.timeline.stoppedMs = MillisecondsSince(entry->started);
            }
        } else {
            ended = HasEnded(entry->pidfd->Get(), false);
            // Read after the look: gone by then (collected by its parent), it has ended; and a
            // state read once the pidfd shows the end may be a later holder's of the pid. Unread
            // (no descriptor free), it is as it was last seen, until a later look reads it.
            const StateNow now = ended ? StateNow::Gone : StateOf(readProcFile_, process.pid);
            ended = ended || now == StateNow::Gone || HasEnded(entry->pidfd->Get(), false);
            process.stopped = !ended && (now == StateNow::Unread ? process.stopped : now == StateNow::Stopped);
            if (process.stopped && !process.timeline.stoppedMs) {
                process.timeline.stoppedMs = MillisecondsSince(entry->started);
            }
        }
        std::optional<int> status = entry->ownChild ? process.exitStatus : std::nullopt;
        entry->ending = false;
        if (!ended) {
            // Ended, though a held thread keeps it from being collected: it acts no more from now.
            const UncollectedEnd end = EndedUncollectable(readProcFile_, process.pid);
            const bool pidStillItsOwn = entry->ownChild || !HasEnded(entry->pidfd->Get(), false);
            ended = end.state == Uncollectable::Ended && pidStillItsOwn;
            entry->ending = end.state == Uncollectable::Ending && pidStillItsOwn;
            entry->uncollected = ended && entry->ownChild;
            status = end.waitStatus;
        }
        if (ended) {
            ending.emplace_back(entry.get(), status);
        }
    }
    // Every process that ran when this look began, whether it ended in it or not: none of their
    // pids can have been given to another child of ours in between, as starting one takes the lock.
    for (const pid_t pid : ReadStops(childSignals_.Get())) {
        for (auto& [name, entry] : processes_) {
            if (entry->record.pid == pid && entry->record.running && !entry->record.timeline.stoppedMs) {
                entry->record.timeline.stoppedMs = MillisecondsSince(entry->started);
            }
        }
    }
    std::vector<StartedProcess> endedNow;
    for (auto& [entry, status] : ending) {
        StartedProcess& process = entry->record;
        process.running = false;
        process.stopped = false;
        entry->channel.reset();
        process.timeline.endedMs = MillisecondsSince(entry->started);
        // Only the stand-in's own child leaves its status to the stand-in, unless /proc told it.
        RecordHowItEnded(process.timeline, status);
        endedNow.push_back(process);
        KeepEnded(process.name, *entry);
    }
    ForgetEarliestEnded();
    if (!endedNow.empty()) {
        // A held process ended by a kill leaves its hold group once collected: emptied, it goes.
        Freezer::RemoveEmptyGroups();
    }
    return endedNow;
}

void ScenarioProcesses::KeepEnded(const std::string& name, Entry& entry)
{
    if (entry.endedTurn == 0) {
        entry.endedTurn = ++endedTurns_;
        endedOrder_.emplace_back(entry.endedTurn, name);
    }
}

void ScenarioProcesses::ForgetEarliestEnded()
{
    // An entry the order names may have gone since (its name given to a later process): skipped.
    // One that waits to be collected is kept until it is, as the latest ended.
    for (std::size_t looked = endedOrder_.size(); endedOrder_.size() > kEndedKept && looked > 0; --looked) {
        const auto [turn, name] = std::move(endedOrder_.front());
        endedOrder_.pop_front();
        const auto found = processes_.find(name);
        if (found == processes_.end() || found->second->endedTurn != turn) {
            continue;
        }
        if (found->second->uncollected) {
            endedOrder_.emplace_back(turn, name);
            continue;
        }
        processes_.erase(found);
    }
}

}  // namespace Morvane::Platform::DriverSim::Scenario
