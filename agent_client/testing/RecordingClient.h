#pragma once

// Test helper: a Client (agent_client/Client.h) that records every call and answers as the test
// says, for code that drives a client without an agent core.
//
//   RecordingClient client;
//   client.SetText("GetAccessToken", "token-1");        // what a text operation hands out
//   client.FailWith(ZubErrorException(ZUB_CONNECTION_ERROR, "down"));   // every later call throws it
//   client.Calls();        // {"ConnectWithRsaKeyPair pair=none", "GetAccessToken scope=admin"}
//
// Text operations hand out their text by the usual rule (code 11 when the buffer is too small;
// "" when none was set). VerifyToken hands each scope entry set by AddScopeEntry to the callback
// and throws code 10 when it refuses one. Secrets are recorded as given: it is a test double.
// Calls may come from any thread.

#include "agent_client/Client.h"
#include "agent_client/ZubErrorException.h"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Testing {

class RecordingClient : public Zub::Client {
public:
    std::vector<std::string> Calls() const;
    void SetText(const std::string& operation, std::string text);
    void SetFlags(bool registered, bool cloud);
    void FailWith(std::optional<Zub::ZubErrorException> failure);
    // (tenant, resource name, resource path, role)
    void AddScopeEntry(std::array<std::string, 4> entry);

    void ConnectWithSingleSignOn() override;
    void ConnectWithUsername(const char* userName, const char* password) override;
    void ConnectWithToken(const char* token) override;
    void ConnectWithClientCredentials(const char* serverAddress, const char* clientId,
                                      const char* clientSecret) override;
    void ConnectWithRsaKeyPair(const ZubRsaKeyPair* pair) override;
    void Reconnect() override;
    void GetAccessToken(char* buffer, const char* scope, std::size_t capacity, std::size_t* required) override;
    void ExchangeAccessToken(char* buffer, const char* scope, std::size_t capacity, std::size_t* required) override;
    void GetClientId(char* buffer, std::size_t capacity, std::size_t* required) override;
    void GetClientSecret(char* buffer, std::size_t capacity, std::size_t* required) override;
    void VerifyToken(const char* token, std::size_t length, Zub::ScopeEntryCallback callback, void* userData) override;
    void CheckStatus() override;
    void RegisterUnit(std::uint16_t port) override;
    zub_error* ReservedOperation(void* first, void* second, void* third) override;
    void GetQuentaLocation(char* buffer, std::size_t capacity, std::size_t* required) override;
    void GetAgentId(char* buffer, std::size_t capacity, std::size_t* required) override;
    void RegisterWithCredentials(const char* login, const char* password,
                                 const Zub::RegistrationOptions& options) override;
    void RegisterWithToken(const char* token, const Zub::RegistrationOptions& options) override;
    void Register() override;
    bool IsRegistered() override;
    bool IsCloudRegistration() override;
    void GetRegistrationServerAddress(char* buffer, std::size_t capacity, std::size_t* required) override;
    void GetRegistrationClusterId(char* buffer, std::size_t capacity, std::size_t* required) override;
    void GetRegistrationTenantId(char* buffer, std::size_t capacity, std::size_t* required) override;
    void GetZmqAddress(char* buffer, std::size_t capacity, std::size_t* required) override;
    void GetZmqPublicKey(char* buffer, std::size_t capacity, std::size_t* required) override;
    void UnregisterWithCredentials(const char* login, const char* password, bool force) override;
    void UnregisterWithToken(const char* token, bool force) override;
    void Unregister(bool force) override;
    void SetConnectCallback(std::uint32_t timeoutMs, zub_connect_decision callback, void* userData) override;
    std::unique_ptr<ZubResponse> SendRequest(const ZubRequest& request) override;
    void Abort() override;

private:
    // Records the call, then throws the set failure, if any.
    void Record(std::string call);
    void HandOut(const std::string& operation, std::string call, char* buffer, std::size_t capacity,
                 std::size_t* required);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, std::string> texts_;
    std::optional<Zub::ZubErrorException> failure_;
    std::vector<std::array<std::string, 4>> scope_;
    bool registered_ = true;
    bool cloud_ = true;
};

}  // namespace Morvane::Testing
