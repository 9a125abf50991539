#pragma once

// What a pool thread sees of its pool, and what the pool runs on each of its threads.

#include <cstdint>

namespace Morvane::Kernel::UserMode::Threading {

class ThreadPoolInterface {
public:
    // Whether a stop was requested; threads look at it between pieces of work.
    virtual bool IsStopping() const = 0;
    // Requests the stop; the flag is never cleared again.
    virtual void Stop() = 0;
    virtual ~ThreadPoolInterface() = default;
};

class ThreadPoolCallback {
public:
    // Runs once on every thread of the pool, from its start to its stop; the result is the
    // thread's exit code.
    virtual std::uint32_t ThreadPoolRoutine(ThreadPoolInterface* pool) = 0;

protected:
    ~ThreadPoolCallback() = default;
};

}  // namespace Morvane::Kernel::UserMode::Threading
