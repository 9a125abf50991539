#include "platform/process/DriverProcessId.h"

#include "platform/errors/Win32Error.h"
#include "platform/process/ProcFiles.h"

#include <sys/stat.h>

#include <cstdio>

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

std::optional<FileIdentity> RunningImageOf(std::uint64_t processId)
{
    const std::uint32_t pid = PidOfProcessId(processId);
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
    struct stat image {};
    if (pid != 0 && ::stat(path, &image) == 0) {
        // The process the id names started before it was asked about: if it holds the pid now, it
        // held it when the link was followed.
        std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
        const auto text = ProcFiles::Read(path);
        const auto fields = text ? ProcFiles::ParseStat(*text) : std::nullopt;
        if (fields && ComposeProcessId(fields->startTicks, pid) == processId) {
            return FileIdentity{static_cast<std::uint64_t>(image.st_dev), static_cast<std::uint64_t>(image.st_ino)};
        }
    }
    // Its main thread has ended, it has gone, or its pid is another's: asked through the process.
    const auto process = OpenProcessById(processId);
    return process ? process->RunningImage() : std::nullopt;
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
