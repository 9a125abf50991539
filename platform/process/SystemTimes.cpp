#include "platform/process/SystemTimes.h"

#include "platform/errors/Win32Error.h"
#include "platform/process/ProcFiles.h"

#include <cerrno>
#include <ctime>
#include <sstream>

namespace Morvane::Platform {

std::optional<SystemTimes> GetSystemTimes()
{
    const auto stat = ProcFiles::Read("/proc/stat");
    if (!stat) {
        SetLastErrorFromErrno(errno);
        return std::nullopt;
    }
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice", in clock ticks;
    // guest time is already part of user time.
    std::istringstream line(stat->substr(0, stat->find('\n')));
    std::string label;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    line >> label >> user >> nice >> system >> idle;
    if (!line || label != "cpu") {
        SetLastError(Error::InvalidData);
        return std::nullopt;
    }
    line >> iowait >> irq >> softirq >> steal;  // absent on old kernels: they stay 0
    SystemTimes times;
    times.idle = ProcFiles::TicksTo100ns(idle + iowait);
    times.kernel = ProcFiles::TicksTo100ns(system + irq + softirq + steal + idle + iowait);
    times.user = ProcFiles::TicksTo100ns(user + nice);
    return times;
}

std::uint64_t TickCount64()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace Morvane::Platform
