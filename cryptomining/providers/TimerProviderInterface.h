#pragma once

// Per-process deadlines of the rules' timer conditions, with a tick that reports every process
// that has an expired one.

#include "contracts/cryptomining/providers/ProviderCallback.h"
#include "contracts/cryptomining/providers/ProviderInterface.h"

#include <chrono>
#include <cstdint>

namespace Morvane::Dravik::CryptominingProtection::Providers {

using TimerId = std::uint32_t;

class TimerProviderInterface : public ProviderInterface {
public:
    // Called on every tick with each process that has an expired timer.
    ProviderCallback Callback;

    virtual void Start() = 0;
    virtual void Stop() = 0;
    // True once for every expired timer of this process and id: the answer consumes it.
    virtual bool HasExpired(const ProcessId& pid, TimerId timerId) = 0;
    virtual void AddTimer(const ProcessId& pid, TimerId timerId, std::chrono::nanoseconds duration) = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
