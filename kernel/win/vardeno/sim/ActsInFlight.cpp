/*
 * Tracks acts under way as lists of serial and thread, keyed by process id. Begin adds an entry
 * and returns a guard whose destructor calls End, which removes it and wakes the waiters.
 */
#include "kernel/win/vardeno/sim/ActsInFlight.h"

#include <algorithm>
#include <utility>

namespace Morvane::Platform::DriverSim {

// The null left behind keeps the moved-from guard from ending the act a second time.
ActsInFlight::Act::Act(Act&& other) noexcept
    : acts_(std::exchange(other.acts_, nullptr)), processId_(other.processId_), serial_(other.serial_)
{
}

ActsInFlight::Act::~Act()
{
    if (acts_ != nullptr) {
        acts_->End(processId_, serial_);
    }
}

ActsInFlight::Act ActsInFlight::Begin(std::uint64_t processId)
{
    std::lock_guard lock(mutex_);
    const std::uint64_t serial = ++lastSerial_;
    acts_[processId].push_back(InFlight{serial, std::this_thread::get_id()});
    return Act(this, processId, serial);
}

void ActsInFlight::End(std::uint64_t processId, std::uint64_t serial)
{
    {
        std::lock_guard lock(mutex_);
        const auto found = acts_.find(processId);
        if (found == acts_.end()) {
            return;
        }
        std::erase_if(found->second, [serial](const InFlight& act) { return act.serial == serial; });
        // Dropping empty lists keeps the map from growing with every process id seen.
        if (found->second.empty()) {
            acts_.erase(found);
        }
    }
    over_.notify_all();
}

void ActsInFlight::WaitForActsOf(std::uint64_t processId)
{
    std::unique_lock lock(mutex_);
    // Serials only rise, so if this reads 7, act 8 is ignored by the wait.
    const std::uint64_t before = lastSerial_;
    const auto self = std::this_thread::get_id();
    over_.wait(lock, [&] {
        const auto found = acts_.find(processId);
        return found == acts_.end() || std::none_of(found->second.begin(), found->second.end(), [&](const InFlight& act) {
                   return act.serial <= before && act.thread != self;
               });
    });
}

}  // namespace Morvane::Platform::DriverSim
