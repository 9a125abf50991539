#pragma once

// Threads that are created suspended and started later, as the thread pool needs them: all of a
// pool's threads exist before the first one runs.

#include <cstdint>
#include <functional>
#include <memory>

namespace Morvane::Kernel::UserMode::Threading {

class SuspendedThreadInterface {
public:
    // Lets the thread run its routine; false with a Win32 error when it cannot.
    virtual bool Resume(std::uint32_t& error) = 0;
    // Waits until a resumed thread has ended.
    virtual void Join() = 0;
    // A thread that was never resumed ends without running its routine; one that was is
    // waited for.
    virtual ~SuspendedThreadInterface() = default;
};

class ThreadStarterInterface {
public:
    // A new suspended thread that runs the routine once resumed, or null with a Win32 error.
    virtual std::unique_ptr<SuspendedThreadInterface> CreateSuspended(std::function<void()> routine,
                                                                      std::uint32_t& error) = 0;
    virtual ~ThreadStarterInterface() = default;
};

// Real threads of the process.
ThreadStarterInterface& SystemThreadStarter();

}  // namespace Morvane::Kernel::UserMode::Threading
