/*
 * Walks /proc and returns the first pid above 1 whose stat flags mark a kernel thread.
 */
#include "common/testing/KernelThread.h"

#include "platform/process/ProcFiles.h"

#include <charconv>
#include <filesystem>
#include <string>

namespace Morvane::Testing {

std::optional<pid_t> FindKernelThread()
{
    constexpr std::uint32_t KernelThreadFlag = 0x00200000;  // PF_KTHREAD
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        // Names that do not start with a number, such as self, fail to parse and are skipped.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 1) {
            continue;
        }
        const auto text = Platform::ProcFiles::Read((entry.path() / "stat").c_str());
        // A process can end between the listing and this read; it is then passed over.
        const auto stat = text ? Platform::ProcFiles::ParseStat(*text) : std::nullopt;
        if (stat && (stat->flags & KernelThreadFlag) != 0) {
            return pid;
        }
    }
    return std::nullopt;
}

}  // namespace Morvane::Testing
