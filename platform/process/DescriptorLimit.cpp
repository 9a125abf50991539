/*
 * Reads and raises RLIMIT_NOFILE; RaiseDescriptorLimitToHard goes through RaiseDescriptorLimit
 * with the hard limit as its target.
 */
#include "platform/process/DescriptorLimit.h"

#include <sys/resource.h>

#include <algorithm>

namespace Morvane::Platform {

namespace {

std::uint64_t Count(rlim_t limit) noexcept
{
    return limit == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit);
}

}  // namespace

std::uint64_t RaiseDescriptorLimit(std::uint64_t wanted) noexcept
{
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
        return 0;
    }
    if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur < wanted) {
        // With soft 1024, hard 4096 and wanted 65536, the first try asks for 65536 and 65536, the
        // second for 4096 and 4096. std::max keeps a hard limit above wanted from being lowered.
        const rlimit raised{static_cast<rlim_t>(wanted), std::max<rlim_t>(current.rlim_max, wanted)};
        const rlimit withinHard{std::min<rlim_t>(current.rlim_max, wanted), current.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            ::setrlimit(RLIMIT_NOFILE, &withinHard);  // no right to raise the hard limit
        }
        ::getrlimit(RLIMIT_NOFILE, &current);
    }
    // The limit was read again after a try, so this is what is in force, not what was asked for.
    return Count(current.rlim_cur);
}

std::uint64_t RaiseDescriptorLimitToHard() noexcept
{
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
        return 0;
    }
    return RaiseDescriptorLimit(Count(current.rlim_max));
}

std::uint64_t DescriptorLimit() noexcept
{
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
        return 0;
    }
    return Count(current.rlim_cur);
}

}  // namespace Morvane::Platform
