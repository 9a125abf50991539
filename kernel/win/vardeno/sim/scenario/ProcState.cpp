#include "kernel/win/vardeno/sim/scenario/ProcState.h"

#include "platform/process/ProcessFreezer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace Morvane::Platform::DriverSim::Scenario {

ProcFileReader ProcFileReading()
{
    return [](const std::string& path) { return ProcFiles::Read(path.c_str()); };
}

std::optional<ProcFiles::Stat> StatOf(const ProcFileReader& read, const std::string& folder)
{
    const auto text = read(folder + "/stat");
    return text ? ProcFiles::ParseStat(*text) : std::nullopt;
}

StateNow StateOf(const ProcFileReader& read, pid_t pid)
{
    errno = 0;
    const auto text = read("/proc/" + std::to_string(pid) + "/stat");
    if (!text) {
        return errno == 0 || ProcFiles::ProcessGone(errno) ? StateNow::Gone : StateNow::Unread;
    }
    const auto stat = ProcFiles::ParseStat(*text);
    if (!stat) {
        return StateNow::Gone;
    }
    if (stat->state == 'T' || stat->state == 't') {
        return StateNow::Stopped;
    }
    return Freezer::IsFrozen(static_cast<std::uint32_t>(pid)) ? StateNow::Stopped : StateNow::Running;
}

namespace {

// The folders of the threads of the process folder; none once it is gone. A folder gone while it
// is listed ends the list rather than failing.
std::vector<std::string> TaskFolders(const std::string& folder)
{
    std::vector<std::string> tasks;
    std::error_code error;
    for (std::filesystem::directory_iterator task(folder + "/task", error), end; !error && task != end;
         task.increment(error)) {
        tasks.push_back(task->path().string());
    }
    return tasks;
}

bool IsZombie(const ProcFiles::Stat& stat)
{
    return stat.state == 'Z' || stat.state == 'X';
}

// Whether the signal set of the status text's field (SigPnd: the thread's own pending signals,
// ShdPnd: its process's) holds SIGKILL.
bool KillPending(const std::optional<std::string>& status, std::string_view field)
{
    const auto pending = status ? ProcFiles::StatusField(*status, field) : std::nullopt;
    return pending && (std::strtoull(std::string(*pending).c_str(), nullptr, 16) & (1ull << (SIGKILL - 1))) != 0;
}

std::optional<std::string> StatusOf(const ProcFileReader& read, const std::string& folder)
{
    return read(folder + "/status");
}

// What /proc says of one thread (a stat and status file pair in the folder): whether it has
// ended or is ending, as every thread of a process is once a fatal signal has reached it: the
// kernel marks SIGKILL pending in each (whichever signal it was), the thread sets PF_EXITING as
// it starts to leave, and it ends as a zombie ('Z' or 'X'). Not seen: a thread that has taken its
// SIGKILL and not yet set PF_EXITING (WholeProcessKilled covers a kill of the whole process).
bool ThreadEnding(const ProcFileReader& read, const std::string& folder)
{
    const auto stat = StatOf(read, folder);
    if (!stat || IsZombie(*stat) || stat->Exiting()) {
        return true;  // gone, ended or leaving
    }
    return KillPending(StatusOf(read, folder), "SigPnd");
}

// Whether the process of the folder was sent SIGKILL as a whole (kill, pidfd_send_signal, as the
// service and a user end a process): pending for the process from the kill until its last thread
// has gone, as no thread takes it from there (each takes its own copy as it starts to leave).
// From the text of the process folder's status file.
bool WholeProcessKilled(const std::optional<std::string>& status)
{
    return KillPending(status, "ShdPnd");
}

// Whether every thread of the process folder is ending (ThreadEnding): its main thread first,
// which alone is looked at while it runs.
bool AllThreadsEnding(const ProcFileReader& read, const std::string& folder)
{
    if (!ThreadEnding(read, folder)) {
        return false;
    }
    const auto tasks = TaskFolders(folder);
    return std::all_of(tasks.begin(), tasks.end(), [&](const std::string& task) { return ThreadEnding(read, task); });
}

// Whether a tracer holds a thread of the process folder (the service suspends an injected thread
// alone by tracing it), given the text of the folder's status file. A process of one thread whose
// main thread has not ended has no thread but that one, whose tracer the text names: its folder of
// threads is not read (that costs a dozen system calls, and the watcher looks every few
// milliseconds).
bool AnyThreadTraced(const ProcFileReader& read, const std::string& folder, const std::optional<std::string>& status)
{
    if (status) {
        const auto threads = ProcFiles::StatusField(*status, "Threads");
        const auto state = ProcFiles::StatusField(*status, "State");
        const auto tracer = ProcFiles::StatusField(*status, "TracerPid");
        if (threads == "1" && state && !state->empty() && state->front() != 'Z' && state->front() != 'X' && tracer) {
            return *tracer != "0";
        }
    }
    for (const std::string& task : TaskFolders(folder)) {
        const auto status = StatusOf(read, task);
        const auto tracer = status ? ProcFiles::StatusField(*status, "TracerPid") : std::nullopt;
        if (tracer && std::string(*tracer) != "0") {
            return true;
        }
    }
    return false;
}

}  // namespace

UncollectedEnd EndedUncollectable(const ProcFileReader& read, pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    const auto status = StatusOf(read, folder);
    const bool killed = WholeProcessKilled(status);
    const bool traced = AnyThreadTraced(read, folder, status);
    if (!killed && !(traced && AllThreadsEnding(read, folder))) {
        return {};
    }
    const auto stat = StatOf(read, folder);
    if (!traced || !stat || !IsZombie(*stat)) {
        return {Uncollectable::Ending, std::nullopt};
    }
    return {Uncollectable::Ended, stat->exitCode};
}

}  // namespace Morvane::Platform::DriverSim::Scenario
