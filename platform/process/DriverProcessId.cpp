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

std::uint64_t ParentProcessIdOf(const ProcessHandle& process)
{
    const auto parentPid = process.ParentId();
    const auto parent = parentPid && *parentPid != 0 ? ProcessHandle::Open(*parentPid) : std::nullopt;
    if (!parent || parent->StartTicks() > process.StartTicks()) {
        return 0;
    }
    return ProcessIdOf(*parent);
}

}  // namespace Morvane::Platform
