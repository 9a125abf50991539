#pragma once

// The deadlines of the timer provider: ordered by deadline (equal deadlines in the order of
// adding) and grouped by process. Nothing is unique.

#include "cryptomining/providers/TimerProviderInterface.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>

namespace Morvane::Dravik::CryptominingProtection::Providers {

struct TimerEntry {
    std::uint32_t ProcessId = 0;
    TimerId Timer = 0;
    std::int64_t Deadline = 0;  // nanoseconds on the clock's time base
};

struct ByDeadline {};
struct ByProcess {};

using TimerEntries = boost::multi_index_container<
    TimerEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByDeadline>,
                                               boost::multi_index::member<TimerEntry, std::int64_t, &TimerEntry::Deadline>>,
        boost::multi_index::hashed_non_unique<boost::multi_index::tag<ByProcess>,
                                              boost::multi_index::member<TimerEntry, std::uint32_t, &TimerEntry::ProcessId>>>>;

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
