/*
 * Classifies a pid with the tests that need no file first: pid 1 and the caller's own pid. The
 * flags in the pid's stat then decide on a kernel thread, and last a walk up the parent pids from
 * getppid() decides on an ancestor. No state is kept, so each call works from what /proc says at
 * that moment.
 */
#include "platform/process/ProtectedProcess.h"

#include "platform/process/ProcFiles.h"

#include <optional>
#include <string>
#include <unistd.h>

namespace Morvane::Platform {

namespace {

constexpr std::uint32_t KernelThreadFlag = 0x00200000;  // PF_KTHREAD
// Far more generations than a real line of parents has: a bound against a loop that a pid reused
// during the walk could close.
constexpr int MostGenerations = 4096;

std::optional<ProcFiles::Stat> StatOf(std::uint32_t pid)
{
    const auto text = ProcFiles::Read(("/proc/" + std::to_string(pid) + "/stat").c_str());
    return text ? ProcFiles::ParseStat(*text) : std::nullopt;
}

bool IsAncestor(std::uint32_t pid)
{
    auto parent = static_cast<std::uint32_t>(::getppid());
    // A parent of 0 is the normal end of the walk: init has it, and so does a process whose parent
    // lives outside its pid namespace.
    for (int generation = 0; parent != 0 && generation < MostGenerations; ++generation) {
        if (parent == pid) {
            return true;
        }
        const auto stat = StatOf(parent);
        if (!stat) {
            return false;
        }
        parent = stat->parentPid;
    }
    return false;
}

}  // namespace

ProcessProtection ProtectionOf(std::uint32_t pid)
{
    if (pid == 1) {
        return ProcessProtection::Init;
    }
    if (pid == static_cast<std::uint32_t>(::getpid())) {
        return ProcessProtection::Itself;
    }
    if (pid == 0) {
        return ProcessProtection::None;
    }
    if (const auto stat = StatOf(pid); stat && (stat->flags & KernelThreadFlag) != 0) {
        return ProcessProtection::KernelThread;
    }
    return IsAncestor(pid) ? ProcessProtection::Ancestor : ProcessProtection::None;
}

}  // namespace Morvane::Platform
