#pragma once

// Keeps the protection session with the driver: every five seconds, the period at which the
// service already asks the driver about its session, the session checks that the driver still
// holds it and, after a loss, tries to get it back (SessionInterface::KeepSession).
//
//   SessionKeeper keeper(session, std::move(timer));   // a timer on the "rules" executor
//   keeper.Schedule();   // first check after five seconds
//   keeper.Stop();       // destroys the timer: no check runs or re-arms afterwards
//
// Threads: Schedule before the timer's executor runs or on it; the checks, Stop and the
// destructor on that executor (or after it has stopped), so that no check outlives the keeper.
// The checks then run one at a time, and in turn with the other session calls posted to the same
// executor.

#include "common/async/TimerInterface.h"
#include "contracts/protection/session/SessionInterface.h"

#include <chrono>
#include <memory>

namespace Morvane::Dravik::Tervalis::Windows {

class SessionKeeper {
public:
    static constexpr std::chrono::seconds Period{5};

    SessionKeeper(std::shared_ptr<Protection::SessionInterface> session, std::unique_ptr<Async::TimerInterface> timer);
    SessionKeeper(const SessionKeeper&) = delete;
    SessionKeeper& operator=(const SessionKeeper&) = delete;

    // Arms the timer for one period; nothing once stopped.
    void Schedule();
    // Destroys the timer; later Schedule calls do nothing.
    void Stop();

private:
    void OnExpiry();

    std::shared_ptr<Protection::SessionInterface> session_;
    std::unique_ptr<Async::TimerInterface> timer_;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
