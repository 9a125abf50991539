/*
 * Checks how a process ended and kills what a service left running. An end comes either from a
 * wait status or from the service's record; both are turned into a ProcessEnd, which Expect
 * compares with the wanted one and describes in the assertion's message. KillServiceProcesses
 * takes its pids and start times from the same kind of record.
 */
#include "common/testing/ProcessEnd.h"

#include "platform/process/ProcessHandle.h"
#include "platform/scm/ServiceFiles.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>

namespace Morvane::Testing {

namespace {

using Platform::Scm::ProcessEnd;

std::string Describe(const ProcessEnd& end)
{
    switch (end.kind) {
    case ProcessEnd::Kind::Exited: return "exited with status " + std::to_string(end.number);
    case ProcessEnd::Kind::Signaled: return "ended by signal " + std::to_string(end.number) + " (" + ::strsignal(end.number) + ")";
    case ProcessEnd::Kind::Unknown: break;
    }
    return "has not ended";
}

ProcessEnd EndOfWaitStatus(std::optional<int> waitStatus)
{
    if (!waitStatus) {
        return {};
    }
    // On Linux a wait status of 9 means signal 9, and 768 (3 * 256) means exit status 3. Whatever
    // is not a signal is read as an exit, so the status must be that of a process that has ended.
    if (WIFSIGNALED(*waitStatus)) {
        return {ProcessEnd::Kind::Signaled, WTERMSIG(*waitStatus)};
    }
    return {ProcessEnd::Kind::Exited, WEXITSTATUS(*waitStatus)};
}

::testing::AssertionResult Expect(const ProcessEnd& actual, const ProcessEnd& expected, std::string_view who)
{
    if (actual == expected) {
        return ::testing::AssertionSuccess() << who << " " << Describe(actual);
    }
    return ::testing::AssertionFailure() << who << " " << Describe(actual) << ", expected: it " << Describe(expected);
}

ProcessEnd RecordedEnd(std::string_view serviceName)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto record = Platform::Scm::ReadServiceRecord(serviceName);
        // Reads the record again every 20 ms until it shows an end. After 30 seconds it gives back
        // what is there, so a test fails with a message and does not hang.
        if ((record && record->end.kind != ProcessEnd::Kind::Unknown) || std::chrono::steady_clock::now() > deadline) {
            return record ? record->end : ProcessEnd{};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Kill(pid_t process, std::uint64_t startTime)
{
    auto handle = Platform::ProcessHandle::Open(static_cast<std::uint32_t>(process));
    // A pid can be used again once its process has ended; the start time tells the recorded
    // process from a later one. A startTime of 0 skips this comparison.
    if (handle && (startTime == 0 || handle->StartTicks() == startTime)) {
        handle->Terminate();
    }
}

}  // namespace

::testing::AssertionResult ExitedWith(std::optional<int> waitStatus, int exitStatus)
{
    return Expect(EndOfWaitStatus(waitStatus), {ProcessEnd::Kind::Exited, exitStatus}, "the program");
}

::testing::AssertionResult ServiceProcessExitedWith(std::string_view serviceName, int exitStatus)
{
    return Expect(RecordedEnd(serviceName), {ProcessEnd::Kind::Exited, exitStatus},
                  "the process of " + std::string(serviceName));
}

::testing::AssertionResult ServiceProcessEndedBySignal(std::string_view serviceName, int signal)
{
    return Expect(RecordedEnd(serviceName), {ProcessEnd::Kind::Signaled, signal},
                  "the process of " + std::string(serviceName));
}

void KillServiceProcesses(std::string_view serviceName)
{
    const auto record = Platform::Scm::ReadServiceRecord(serviceName);
    if (!record) {
        return;
    }
    // Comes before the check of the service process, because a supervisor can be there while the
    // service itself is gone. Supervisors are ended before the service so that they cannot start
    // it again.
    if (record->restart) {
        Kill(record->restart->supervisorId, record->restart->supervisorStartTime);
    }
    if (record->processId <= 0 || !Platform::Scm::IsProcessAlive(record->processId, record->processStartTime)) {
        return;
    }
    auto service = Platform::ProcessHandle::Open(static_cast<std::uint32_t>(record->processId));
    if (const auto parent = service ? service->ParentId() : std::nullopt) {
        auto supervisor = Platform::ProcessHandle::Open(*parent);
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(*parent) + "/comm"), name);
        // The parent may be some other program, such as the one that started the service, so it is
        // ended only under this name. The kernel cuts comm to 15 characters; this name has 14 and
        // fits.
        if (supervisor && name == "scm_supervisor") {
            supervisor->Terminate();
        }
    }
    // Opens the process anew and compares the start time again, as it may have ended since the
    // check above.
    Kill(record->processId, record->processStartTime);
}

}  // namespace Morvane::Testing
