#pragma once

// The service's link to the local agent core: where it listens, an access token for outgoing
// calls, verification of the tokens that come with management requests, and the address of the
// management server the machine is registered with.
//
//   std::unique_ptr<AuthenticatorInterface> auth = CreateAuthenticator("tervalis", level);
//   if (auto endpoint = auth->GetQuentaEndpoint()) { ... endpoint->first, endpoint->second ... }
//   auth->VerifyToken(bearer);          // throws when the token does not grant this service
//
// Every operation may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace Morvane::Dravik::Kesh::Auth {

class AuthenticatorInterface {
public:
    virtual ~AuthenticatorInterface() = default;

    // The agent core's host and port; connects first when none is known. Nothing when that fails.
    virtual std::optional<std::pair<std::string, std::int32_t>> GetQuentaEndpoint() = 0;
    // Connects anew with the agent's shared key pair; failures are logged, never thrown.
    virtual void Connect() = 0;
    // The cached token, else a new one from the agent core (std::runtime_error "Quenta is not
    // connected" without a client, Zub::Error when the agent core refuses).
    virtual std::string GetAccessToken() = 0;
    // Returns when the token is valid and grants this service; otherwise throws
    // std::invalid_argument ("Token does not exists", "Invalid signature"), std::runtime_error
    // ("Verification failed", "Quenta is not connected") or Zub::Error.
    virtual void VerifyToken(const std::string& token) = 0;
    // The next GetAccessToken asks the agent core again.
    virtual void ResetAccessToken() = 0;
    // Nothing when not connected or when the agent core cannot tell.
    virtual std::optional<std::string> GetRegistrationServerAddress() = 0;
};

}  // namespace Morvane::Dravik::Kesh::Auth
