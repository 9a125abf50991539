#pragma once

// What a client of the agent core offers: connecting (five ways), tokens, token verification,
// the agent's status, id, unit and registration, and requests of the caller's own.
//
//   std::unique_ptr<Zub::Client> client = std::make_unique<Zub::ZubClient>();
//   client->ConnectWithRsaKeyPair(nullptr);                 // the agent core's shared key pair
//   std::size_t size = 0;
//   client->GetAccessToken(buffer, nullptr, sizeof buffer, &size);
//
// Every operation throws ZubErrorException on failure (other exceptions where said). Operations
// that hand out a text take (buffer, capacity, required size): *required is the text's length
// plus one; a smaller capacity throws code 11 and copies nothing (TextResult.h).

#include "agent_client/AgentAnswers.h"
#include "agent_client/RetryPolicy.h"
#include "agent_client/TokenVerification.h"
#include "agent_client/Zub.h"
#include "agent_client/ZubRequest.h"
#include "agent_client/ZubResponse.h"
#include "agent_client/ZubRsaKeyPair.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Zub {

class Client {
public:
    virtual ~Client() = default;

    virtual void ConnectWithSingleSignOn() = 0;
    virtual void ConnectWithUsername(const char* userName, const char* password) = 0;
    virtual void ConnectWithToken(const char* token) = 0;
    virtual void ConnectWithClientCredentials(const char* serverAddress, const char* clientId,
                                              const char* clientSecret) = 0;
    virtual void ConnectWithRsaKeyPair(const ZubRsaKeyPair* pair) = 0;
    virtual void Reconnect() = 0;
    virtual void GetAccessToken(char* buffer, const char* scope, std::size_t capacity, std::size_t* required) = 0;
    virtual void ExchangeAccessToken(char* buffer, const char* scope, std::size_t capacity,
                                     std::size_t* required) = 0;
    virtual void GetClientId(char* buffer, std::size_t capacity, std::size_t* required) = 0;
    virtual void GetClientSecret(char* buffer, std::size_t capacity, std::size_t* required) = 0;
    virtual void VerifyToken(const char* token, std::size_t length, ScopeEntryCallback callback, void* userData) = 0;
    virtual void CheckStatus() = 0;
    virtual void RegisterUnit(std::uint16_t port) = 0;
    virtual zub_error* ReservedOperation(void* first, void* second, void* third) = 0;
    virtual void GetQuentaLocation(char* buffer, std::size_t capacity, std::size_t* required) = 0;
    virtual void GetAgentId(char* buffer, std::size_t capacity, std::size_t* required) = 0;
    virtual void RegisterWithCredentials(const char* login, const char* password,
                                         const RegistrationOptions& options) = 0;
    virtual void RegisterWithToken(const char* token, const RegistrationOptions& options) = 0;
    virtual void Register() = 0;
    virtual bool IsRegistered() = 0;
    virtual bool IsCloudRegistration() = 0;
    virtual void GetRegistrationServerAddress(char* buffer, std::size_t capacity, std::size_t* required) = 0;
    virtual void GetRegistrationClusterId(char* buffer, std::size_t capacity, std::size_t* required) = 0;
    virtual void GetRegistrationTenantId(char* buffer, std::size_t capacity, std::size_t* required) = 0;
    virtual void GetZmqAddress(char* buffer, std::size_t capacity, std::size_t* required) = 0;
    virtual void GetZmqPublicKey(char* buffer, std::size_t capacity, std::size_t* required) = 0;
    virtual void UnregisterWithCredentials(const char* login, const char* password, bool force) = 0;
    virtual void UnregisterWithToken(const char* token, bool force) = 0;
    virtual void Unregister(bool force) = 0;
    virtual void SetConnectCallback(std::uint32_t timeoutMs, zub_connect_decision callback, void* userData) = 0;
    // The caller owns the answer.
    virtual std::unique_ptr<ZubResponse> SendRequest(const ZubRequest& request) = 0;
    virtual void Abort() = 0;
};

}  // namespace Zub
