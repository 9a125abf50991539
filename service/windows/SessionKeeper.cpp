/*
 * Repeats a session check by arming the timer again after each one; an empty timer pointer marks
 * the keeper as stopped.
 */
#include "service/windows/SessionKeeper.h"

namespace Morvane::Dravik::Tervalis::Windows {

SessionKeeper::SessionKeeper(std::shared_ptr<Protection::SessionInterface> session,
                             std::unique_ptr<Async::TimerInterface> timer)
    : session_(std::move(session)), timer_(std::move(timer))
{
}

void SessionKeeper::Schedule()
{
    if (timer_) {
        timer_->ExpiresFromNow(Period, [this] { OnExpiry(); });
    }
}

void SessionKeeper::Stop()
{
    timer_.reset();
}

void SessionKeeper::OnExpiry()
{
    session_->KeepSession();
    // Armed after the check, so a slow check delays the next.
    Schedule();
}

}  // namespace Morvane::Dravik::Tervalis::Windows
