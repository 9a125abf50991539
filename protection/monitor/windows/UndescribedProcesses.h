#pragma once

// The processes the driver told started but could not describe: its process information request
// failed for another reason than the process's absence (4 when it had no descriptor free, 8, ...).
// Such a process runs, so the service keeps it as running under the pid its driver's id carries,
// and asks the driver about it again at its later notices, a bounded number of times, until the
// driver describes it or answers that it has ended (87).
//
//   UndescribedProcesses undescribed;
//   undescribed.Add(id);                          // its start could not be described
//   if (const int ask = undescribed.TakeAsk(id)) { ... ask the driver again: the ask-th time ... }
//   undescribed.Forget(id);                       // described, ended, or its end told
//
// At most MaxProcesses are kept (the earliest added goes first beyond that), so ids whose end is
// never told (a lost session) do not pile up.
//
// Threads: any; one lock of its own, held only inside each call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class UndescribedProcesses {
public:
    static constexpr int MaxAsks = 16;
    static constexpr std::size_t MaxProcesses = 4096;

    // The process is to be asked about again (its asks counted anew when it is known already).
    void Add(std::uint64_t processId);
    // The number of the ask to make now (1 to MaxAsks), or 0 when the process is not to be asked
    // about (unknown, or asked MaxAsks times already: the last ask forgets it).
    int TakeAsk(std::uint64_t processId);
    void Forget(std::uint64_t processId);
    bool Contains(std::uint64_t processId) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, int> asked_;
    std::deque<std::uint64_t> order_;  // earliest added first; may name ids forgotten since
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
