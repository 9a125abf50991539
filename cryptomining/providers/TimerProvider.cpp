/*
 * Keeps deadlines and, on each tick, reports the processes that have an expired one. A tick leaves
 * the entries in place; HasExpired consumes them, so a process is reported again on later ticks
 * until its expired entries are consumed or dropped.
 */
#include "cryptomining/providers/TimerProvider.h"

#include "common/logging/Logger.h"

#include <unordered_set>
#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Providers {

TimerProvider::TimerProvider(const Common::ClockInterface& clock, TimerFactory timerFactory,
                             std::chrono::nanoseconds tickPeriod)
    : clock_(clock), timerFactory_(std::move(timerFactory)), tickPeriod_(tickPeriod)
{
}

void TimerProvider::MonitorProcess(const ProcessId&) {}

void TimerProvider::UnmonitorProcess(const ProcessId& pid)
{
    // Drops the process's entries for all timer ids, expired or not.
    const auto removed = entries_.get<ByProcess>().erase(pid.Value());
    if (removed > 0) {
        LOG_DEBUG << "Cleared " << removed << " timer(s) for unmonitored process " << pid;
    }
}

void TimerProvider::Start()
{
    if (timer_) {
        return;
    }
    // Without a factory or a timer there are no ticks, but a later Start tries again.
    timer_ = timerFactory_ ? timerFactory_() : nullptr;
    if (timer_) {
        Arm();
    }
}

void TimerProvider::Stop()
{
    if (!timer_) {
        return;
    }
    timer_.reset();
    entries_.clear();
}

bool TimerProvider::HasExpired(const ProcessId& pid, TimerId timerId)
{
    const auto now = Now();
    auto& byDeadline = entries_.get<ByDeadline>();
    // Entries come in deadline order, so the scan ends at the first one still ahead; a deadline
    // equal to now has expired.
    for (auto entry = byDeadline.begin(); entry != byDeadline.end() && entry->Deadline <= now; ++entry) {
        if (entry->ProcessId == pid.Value() && entry->Timer == timerId) {
            // Takes one entry: two expired ones with the same id answer true twice. The iterator
            // is invalid afterwards, hence the return.
            byDeadline.erase(entry);
            return true;
        }
    }
    return false;
}

void TimerProvider::AddTimer(const ProcessId& pid, TimerId timerId, std::chrono::nanoseconds duration)
{
    LOG_DEBUG << "Adding timer event for " << pid << " to trigger "
              << std::chrono::duration_cast<std::chrono::seconds>(duration).count() << " second(s) later";
    // Adds without replacing: the same pid and id may have several deadlines. At 5 s, a duration
    // of 2 s gives 7000000000.
    entries_.insert(TimerEntry{pid.Value(), timerId, Now() + duration.count()});
}

std::int64_t TimerProvider::Now() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

void TimerProvider::Arm()
{
    timer_->ExpiresFromNow(tickPeriod_, [this] { Tick(); });
}

void TimerProvider::Tick()
{
    if (Callback && !entries_.empty()) {
        const auto now = Now();
        // Collected before any callback runs, since a callback may call HasExpired and erase the
        // entry the loop stands on. The set also reports a process with several expired timers
        // once per tick.
        std::unordered_set<std::uint32_t> expired;
        const auto& byDeadline = entries_.get<ByDeadline>();
        for (auto entry = byDeadline.begin(); entry != byDeadline.end() && entry->Deadline <= now; ++entry) {
            expired.insert(entry->ProcessId);
        }
        const auto callback = Callback.Load();
        for (const auto pid : expired) {
            if (callback) {
                callback(ProcessId(pid));
            }
        }
    }
    // A callback may have called Stop, which leaves no timer to arm.
    if (timer_) {
        Arm();
    }
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
