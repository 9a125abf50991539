#include "platform/process/DriverProcessId.h"

#include "platform/errors/Win32Error.h"

namespace Morvane::Platform {

std::optional<std::uint64_t> RunningProcessId(std::uint32_t pid)
{
    const auto process = ProcessHandle::Open(pid);
    return process ? std::optional(ProcessIdOf(*process)) : std::nullopt;
}

std::optional<ProcessHandle> OpenProcessById(std::uint64_t processId)
{
    auto process = ProcessHandle::Open(PidOfProcessId(processId));
    if (!process) {
        return std::nullopt;  // the open's error: the pid names no process, or it could not be opened
    }
    if (ProcessIdOf(*process) != processId) {
        SetLastError(Error::InvalidParameter);
        return std::nullopt;
    }
    return process;
}

bool ProcessMayRun(std::uint64_t processId)
{
    const auto process = OpenProcessById(processId);
    return process ? process->IsRunning() : !NoSuchProcess(GetLastError());
}

std::optional<std::uint64_t> ParentProcessIdOf(const ProcessHandle& process)
{
    const auto parentPid = process.ParentId();
    if (!parentPid) {
        return NoSuchProcess(GetLastError()) ? std::optional<std::uint64_t>(0) : std::nullopt;
    }
    if (*parentPid == 0) {
        return 0;
    }
    const auto parent = ProcessHandle::Open(*parentPid);
    if (!parent) {
        return NoSuchProcess(GetLastError()) ? std::optional<std::uint64_t>(0) : std::nullopt;
    }
    return parent->StartTicks() > process.StartTicks() ? 0 : ProcessIdOf(*parent);
}

}  // namespace Morvane::Platform
