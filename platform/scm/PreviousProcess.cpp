/*
 * Holds on to the last process of a stopping service, identified by pid and start time, and lets a
 * caller wait for its end and then for the record of that end. Find opens the process and Update
 * compares it with a newer record, both by the same test of what a record may name.
 * FollowSupervisor has to have found a supervisor before WaitForRecordedEnd can wait for anything;
 * without one that call returns false at once.
 */
#include "platform/scm/PreviousProcess.h"

#include "platform/scm/ServiceLauncher.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Morvane::Platform::Scm {

namespace {

bool IsStopState(ServiceState state)
{
    return state == ServiceState::Stopped || state == ServiceState::StopPending;
}

// A start time of 0 is what ProcessStartTime gives when it finds no live process, so such a record
// identifies none.
bool NamesAProcessStillStopping(const ServiceRecord& record)
{
    return IsStopState(record.status.currentState) && record.end.kind == ProcessEnd::Kind::Unknown &&
           record.processId > 0 && record.processStartTime != 0;
}

// A deadline already passed gives 0, so poll returns at once; a negative timeout would make it
// wait without end.
int MillisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

}  // namespace

PreviousProcess::PreviousProcess(ProcessHandle process, ServiceState reportedState)
    : process_(std::move(process)), reportedState_(reportedState)
{
}

std::optional<PreviousProcess> PreviousProcess::Find(const ServiceRecord& record)
{
    if (!NamesAProcessStillStopping(record)) {
        return std::nullopt;
    }
    auto process = ProcessHandle::Open(static_cast<std::uint32_t>(record.processId));
    // Compared only after the process is open: a check made before the opening would leave time
    // for the pid to change owner.
    if (!process || process->StartTicks() != record.processStartTime) {
        return std::nullopt;  // collected, and maybe its pid taken by another process
    }
    return PreviousProcess(std::move(*process), record.status.currentState);
}

bool PreviousProcess::Update(const std::optional<ServiceRecord>& record)
{
    if (!record || !NamesAProcessStillStopping(*record) || record->processId != Id() ||
        record->processStartTime != process_.StartTicks()) {
        return false;
    }
    reportedState_ = record->status.currentState;
    return true;
}

bool PreviousProcess::Running() const
{
    return process_.IsRunning();
}

void PreviousProcess::FollowSupervisor()
{
    if (supervisor_.Valid()) {
        return;
    }
    const auto parent = process_.ParentId();
    // An orphan is commonly adopted by pid 1, and 0 means a parent outside this pid namespace;
    // neither is a supervisor.
    if (!parent || *parent <= 1) {
        return;
    }
    FileDescriptor supervisor(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*parent), 0)));
    if (!supervisor.Valid()) {
        return;
    }
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(*parent) + "/comm"), name);
    // Still the process's parent after the pidfd was opened: the pid was not taken meanwhile by
    // another process, so the pidfd and the name read are those of the parent.
    if (name != SupervisorProcessName || process_.ParentId() != parent) {
        return;
    }
    supervisor_ = std::move(supervisor);
}

bool PreviousProcess::WaitForEnd(std::chrono::steady_clock::time_point deadline) const
{
    return process_.WaitForExit(std::chrono::milliseconds(MillisecondsUntil(deadline)));
}

bool PreviousProcess::WaitForRecordedEnd(std::string_view serviceName, FileDescriptor& lock,
                                         std::chrono::steady_clock::time_point deadline) const
{
    // A pidfd polls readable once its process has ended. With timeout 0 this only asks, and any
    // answer but 0 counts as gone.
    pollfd supervisorEnd{supervisor_.Get(), POLLIN, 0};
    if (!supervisor_.Valid() || ::poll(&supervisorEnd, 1, 0) != 0) {
        return false;  // none known, or gone: nobody records the end
    }
    // Records are renamed into place (ServiceFiles.h).
    FileDescriptor watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.Valid() &&
        ::inotify_add_watch(watch.Get(), ServiceStateFolder(serviceName).c_str(), IN_MOVED_TO) < 0) {
        watch.Reset();  // the supervisor's end alone wakes the wait: it ends once it has recorded a stop
    }
    lock.Reset();
    pollfd events[2] = {{supervisor_.Get(), POLLIN, 0}, {watch.Get(), POLLIN, 0}};
    // The timeout is worked out again after an interruption, so signals do not stretch the wait
    // past the deadline.
    while (::poll(events, watch.Valid() ? 2 : 1, MillisecondsUntil(deadline)) < 0 && errno == EINTR) {
    }
    // Also true after a timeout or another rename into the folder, so the caller has to take the
    // lock and read the record again.
    return true;
}

std::string PreviousProcess::Describe() const
{
    std::string text = std::to_string(Id());
    if (const auto image = process_.NativeImagePath()) {
        text += " (" + image->string() + ")";
    }
    return text;
}

}  // namespace Morvane::Platform::Scm
