#pragma once

// Reading the files of /proc that the process facility uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Platform::ProcFiles {

// The whole content of a file in the folder (a /proc/<pid> folder); nothing with errno set.
std::optional<std::string> Read(int folderFd, const char* name);
std::optional<std::string> Read(const char* path);

// Whether a failed open or read of a process's /proc file (its errno) says that the process is
// not there: ENOENT or ESRCH, as when it has ended and been collected. Any other failure says
// nothing of the process: EMFILE or ENFILE (no descriptor free), ENOMEM, ...
bool ProcessGone(int error) noexcept;

// The fields of /proc/<pid>/stat that we use.
struct Stat {
    char state = '?';
    std::uint32_t parentPid = 0;
    std::uint32_t flags = 0;  // the kernel's PF_* flags of the task
    std::uint64_t userTicks = 0;
    std::uint64_t kernelTicks = 0;
    std::uint64_t startTicks = 0;
    std::optional<int> exitCode;  // the wait status, on kernels that show it (field 52)

    // The task has begun to exit (PF_EXITING): it runs no more code of its own.
    bool Exiting() const noexcept { return (flags & 0x4u) != 0; }
};
std::optional<Stat> ParseStat(std::string_view text);

// The text after "<name>:" on its line of a status file, without the surrounding blanks.
std::optional<std::string_view> StatusField(std::string_view text, std::string_view name);

// The process a thread belongs to (the Tgid of /proc/<tid>/status); nothing when the thread is gone.
std::optional<std::uint32_t> ProcessOfThread(std::uint32_t threadId);

// Clock ticks (USER_HZ) per second.
std::uint64_t TicksPerSecond();
// Clock ticks to 100 ns units.
std::uint64_t TicksTo100ns(std::uint64_t ticks);
// Boot time as a FILETIME (100 ns since 1601-01-01 UTC), from the btime line of /proc/stat.
std::optional<std::uint64_t> BootFileTime();

}  // namespace Morvane::Platform::ProcFiles
