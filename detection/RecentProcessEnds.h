#pragma once

// The ends the heuristics engine was told of processes it kept no state for, by the driver's
// process id, so that a state a late notice makes for such a process starts as ended and goes
// with the dead-state sweep like any other:
//
//   RecentProcessEnds ends(10'000);
//   ends.Remember(42, now);                 // told of the end of process 42, no state for it
//   ends.Take(42);                          // 'now', once: the state made for 42 starts as ended
//   ends.Take(43);                          // nullopt: no end remembered
//   ends.ForgetEndedBefore(now - age);      // the sweep
//
// At most `capacity` ends are kept: past it, the one remembered first goes. A notice comes
// milliseconds after its process's end, so only a burst of more process ends than that in
// between makes one forgotten. One thread at a time; nothing is locked.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace Morvane::Dravik::Tervalis::Detection {

class RecentProcessEnds {
public:
    explicit RecentProcessEnds(std::size_t capacity) : capacity_(capacity) {}

    // Notes that process `id` ended at `time` (clock nanoseconds); a second end of the same id
    // replaces the first.
    void Remember(std::uint64_t id, std::int64_t time);
    // The end remembered for `id`, forgotten as it is given.
    std::optional<std::int64_t> Take(std::uint64_t id);
    // Forgets the ends at or before `time`.
    void ForgetEndedBefore(std::int64_t time);
    std::size_t Size() const noexcept { return ends_.size(); }

private:
    std::size_t capacity_;
    std::unordered_map<std::uint64_t, std::int64_t> ends_;
    // Id and time in the order remembered; an entry whose id was taken since, or remembered again
    // at another time, no longer names an end and is skipped.
    std::deque<std::pair<std::uint64_t, std::int64_t>> order_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
