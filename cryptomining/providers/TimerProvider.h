#pragma once

// The timer provider: deadlines per process and timer id, and a tick every period on the
// executor of the factory's timers. Used from that executor's thread only; no lock.

#include "common/time/ClockInterface.h"
#include "cryptomining/providers/TimerEntries.h"
#include "cryptomining/providers/TimerFactory.h"
#include "cryptomining/providers/TimerProviderInterface.h"

#include <memory>

namespace Morvane::Dravik::CryptominingProtection::Providers {

class TimerProvider final : public TimerProviderInterface {
public:
    TimerProvider(const Common::ClockInterface& clock, TimerFactory timerFactory, std::chrono::nanoseconds tickPeriod);

    void MonitorProcess(const ProcessId& pid) override;
    void UnmonitorProcess(const ProcessId& pid) override;
    void Start() override;
    void Stop() override;
    bool HasExpired(const ProcessId& pid, TimerId timerId) override;
    void AddTimer(const ProcessId& pid, TimerId timerId, std::chrono::nanoseconds duration) override;

private:
    std::int64_t Now() const;
    void Arm();
    void Tick();

    const Common::ClockInterface& clock_;
    TimerFactory timerFactory_;
    std::unique_ptr<Async::TimerInterface> timer_;
    std::chrono::nanoseconds tickPeriod_;
    TimerEntries entries_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
