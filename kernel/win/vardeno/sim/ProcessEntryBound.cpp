/*
 * Keeps process ids in a running set and an ended set, with a queue giving the order in which
 * ended ones were noticed. Add sorts a new id into one of them, then trims the queue.
 */
#include "kernel/win/vardeno/sim/ProcessEntryBound.h"

#include "platform/process/DriverProcessId.h"
#include "kernel/win/vardeno/sim/RetainedProcessRecords.h"

#include <algorithm>

namespace Morvane::Platform::DriverSim {

std::vector<std::uint64_t> ProcessEntryBound::Add(std::uint64_t processId)
{
    if (running_.contains(processId) || ended_.contains(processId)) {
        return {};
    }
    if (ProcessMayRun(processId)) {
        running_.insert(processId);
    } else {
        ended_.insert(processId);
        endedOrder_.push_back(processId);
    }
    // With 10 running the next look comes after 64 additions, with 200 running after 200, so its
    // cost is spread over the additions.
    if (++addedSinceLook_ >= std::max(kLookAgainAfter, running_.size())) {
        LookAgain();
    }
    std::vector<std::uint64_t> forgotten;
    while (endedOrder_.size() > kMaxRetainedProcesses) {
        forgotten.push_back(endedOrder_.front());
        // Set and queue hold the same ids, so both drop it.
        ended_.erase(endedOrder_.front());
        endedOrder_.pop_front();
    }
    return forgotten;
}

void ProcessEntryBound::LookAgain()
{
    addedSinceLook_ = 0;
    for (auto entry = running_.begin(); entry != running_.end();) {
        if (ProcessMayRun(*entry)) {
            ++entry;
            continue;
        }
        ended_.insert(*entry);
        endedOrder_.push_back(*entry);
        entry = running_.erase(entry);
    }
}

}  // namespace Morvane::Platform::DriverSim
