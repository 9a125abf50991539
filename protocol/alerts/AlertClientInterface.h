#pragma once

namespace Morvane::Dravik::Tervalis::Http {

// What the backend core asks of the alert client: arm the resend of failed alerts when the
// service starts, and end it as the "client" executor's last task when the service stops.
class AlertClientInterface {
public:
    virtual ~AlertClientInterface() = default;
    // Any thread; the timer is armed on the "client" executor.
    virtual void ScheduleResend() = 0;
    // On the "client" executor: cancels the pending resend pass; no pass re-arms afterwards.
    virtual void CancelResend() = 0;
    // Whether alerts carry the caller's token, from the next send on; any thread.
    virtual void SetAuthenticationRequired(bool required) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Http
