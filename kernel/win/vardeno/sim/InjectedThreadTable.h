#pragma once

// The threads processes created in other processes, by target process, source and target named
// by their ids (DriverProcessId.h): a later holder of either's pid has none of them. A target that
// is a real process is pinned (two descriptors) when its first thread is recorded (or a later one,
// when it could not be opened then for want of descriptors); its threads are listed only while it
// runs and while they still exist in it (all that were recorded, while it cannot be pinned or its
// threads read). A target seen ended (its end told, or looked at every kSweepAfter records) lets
// its descriptors go and keeps only its records, so the ended targets hold no descriptor whatever
// their number; those records are kept only up to a bound, the earliest ended forgotten first
// (ProcessEntryBound.h). Any thread: the table has a lock of its own, held also while a new
// target, and now and then the earlier ones, are looked at.

#include "kernel/win/vardeno/sim/ProcessEntryBound.h"
#include "kernel/win/vardeno/sim/SessionRecords.h"
#include "platform/process/ProcessHandle.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace Morvane::Platform::DriverSim {

class InjectedThreadTable {
public:
    void Record(std::uint64_t sourceProcessId, std::uint64_t targetProcessId, std::uint32_t threadId,
                std::uint32_t flags);

    // The recorded threads of the target that still exist, in the order they were recorded.
    std::vector<std::uint32_t> LiveThreads(std::uint64_t targetProcessId) const;

    // The first count of LiveThreads, each marked with the operation a client announced for them.
    std::vector<std::uint32_t> ListForOperation(std::uint64_t targetProcessId, std::size_t count,
                                                Kernel::Vardeno::Dll::InjectedThreadOperation operation);

    std::vector<InjectedThreadRecord> Records() const;

    // The process's end is told: as a target, it lets its descriptors go (unless it still runs
    // after all), and its threads are listed no more.
    void Ended(std::uint64_t targetProcessId);

    static constexpr std::size_t kSweepAfter = 64;

    // Whether a recorded thread of the target is held: stopped by a tracer, as the driver API
    // library holds an injected thread it suspends alone, or stopped with its process.
    bool HoldsThreadOf(std::uint64_t targetProcessId) const;

    // Whether another process created a thread in the target while it runs (the code it brought
    // stays, whether or not the thread still exists).
    bool HasThreadsFromOthers(std::uint64_t targetProcessId) const;

private:
    struct Target {
        // None when the target is no real process, or once it is seen ended.
        std::optional<ProcessHandle> process;
        bool ended = false;
        std::vector<InjectedThreadRecord> threads;
    };
    std::vector<std::uint32_t> LiveThreadsLocked(std::uint64_t targetProcessId) const;
    // Lets the target's descriptors go when its process has ended. Under the lock.
    static void LetGoIfEnded(Target& target);

    std::size_t recordedSinceSweep_ = 0;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Target> targets_;
    ProcessEntryBound targetBound_;
};

}  // namespace Morvane::Platform::DriverSim
