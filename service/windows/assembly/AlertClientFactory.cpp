/*
 * Makes the alert client and the callback that feeds it. The two are joined only by a reference,
 * so an alert given to the callback changes owner twice, from caller to callback and from callback
 * to Send.
 */
#include "service/windows/assembly/AlertClientFactory.h"

#include "common/async/TimerInterface.h"
#include "http/ClientInterface.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

std::unique_ptr<Http::AlertClient> MakeAlertClient(const Cfg::AlertClient& settings, const Common::ClockInterface& clock,
                                                   std::unique_ptr<Dravik::Http::ClientInterface> httpClient,
                                                   Async::ExecutorInterface& clientExecutor,
                                                   Kesh::Auth::AuthenticatorInterface& authenticator,
                                                   std::unique_ptr<Async::TimerInterface> resendTimer,
                                                   EnvironmentInfoProviderInterface& environment,
                                                   bool authenticationRequired)
{
    // Just the HTTP client and the resend timer are moved; the clock, executor, authenticator and
    // environment go on as references.
    return std::make_unique<Http::AlertClient>(settings, clock, std::move(httpClient), clientExecutor, authenticator,
                                               std::move(resendTimer), environment, authenticationRequired);
}

std::function<void(std::unique_ptr<Alert>)> MakeAlertSink(Http::AlertClient& client)
{
    // Capturing a reference keeps the lambda copyable, which std::function demands; copies of the
    // sink all feed the same client.
    return [&client](std::unique_ptr<Alert> alert) { client.Send(std::move(alert)); };
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
