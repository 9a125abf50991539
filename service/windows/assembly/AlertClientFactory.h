#pragma once

// The alert client of the "client" executor, and the sink that hands it the user alerter's alerts.
//
//   auto client = MakeAlertClient(settings.InterruptAlerter.value(), clock, std::move(http), clientExecutor,
//                                 authenticator, std::move(timer), environment, settings.AuthenticationRequired);
//   alerter.AlertSink = MakeAlertSink(*client);
//
// The client turns the settings' seconds into its own send interval and request time-out.

#include <functional>
#include <memory>

#include "protocol/alerts/AlertClient.h"
#include "contracts/protocol/alerts/Alerts.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// Takes over the HTTP client and the resend timer.
std::unique_ptr<Http::AlertClient> MakeAlertClient(const Cfg::AlertClient& settings, const Common::ClockInterface& clock,
                                                   std::unique_ptr<Dravik::Http::ClientInterface> httpClient,
                                                   Async::ExecutorInterface& clientExecutor,
                                                   Kesh::Auth::AuthenticatorInterface& authenticator,
                                                   std::unique_ptr<Async::TimerInterface> resendTimer,
                                                   EnvironmentInfoProviderInterface& environment,
                                                   bool authenticationRequired);

// Hands each alert, taken over, to the client's Send; the client outlives the sink.
std::function<void(std::unique_ptr<Alert>)> MakeAlertSink(Http::AlertClient& client);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
