#pragma once

// The client of the local agent core (Client.h) over one ZubConnection.
//
//   Zub::ZubClient client;                     // discovers the agent core, under the retry rules
//   client.ConnectWithRsaKeyPair(nullptr);     // POST /idp/clients with the shared key pair's assertion
//   client.CheckStatus();                      // GET /api/agent/v1/status with the cached token
//
// Retry rules (RunWithRetries) around every operation's network work, with the request's, the
// client's (SetConnectCallback) or the library-wide policy, the first whose timeout is not 0:
//   code 3 (transfer failure, 5xx)  one reconnection and one repeat ("Reconnect" domain excepted)
//   HTTP 401                        one token refresh and one repeat
//   other 4xx, code 12              thrown at once
//   anything else                   again every 500 ms until the policy's timeout or its callback
//                                   declines ("retrying operation..." before each new attempt)
// Reconnection repeats the last successful connect. It is bounded: while one runs on a client,
// a failure that would start another is thrown instead. Connecting, reconnecting and
// SetConnectCallback are serialised by one lock; token and credential reads take only their own
// short locks and never wait for a connect.
//
// The shared key pair (ConnectWithRsaKeyPair without a pair) is read from the folder the agent
// core names ("tempDirectory", a Windows path mapped through platform::fs): only an absolute
// folder, and "shared.prv" only as a regular file owned by root or this process's user that
// group and others cannot write.

#include "agent_client/Client.h"
#include "agent_client/ZubConnection.h"
#include "agent_client/ZubRsaKeyPair.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Zub {

enum class ConnectKind { None = 0, SingleSignOn = 1, Username = 2, Token = 3, ClientCredentials = 4, RsaKeyPair = 5 };

class ZubClient : public Client {
public:
    ZubClient();
    ~ZubClient() override;
    ZubClient(const ZubClient&) = delete;
    ZubClient& operator=(const ZubClient&) = delete;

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
    void VerifyToken(const char* token, std::size_t length, ScopeEntryCallback callback, void* userData) override;
    void CheckStatus() override;
    void RegisterUnit(std::uint16_t port) override;
    zub_error* ReservedOperation(void* first, void* second, void* third) override;
    void GetQuentaLocation(char* buffer, std::size_t capacity, std::size_t* required) override;
    void GetAgentId(char* buffer, std::size_t capacity, std::size_t* required) override;
    void RegisterWithCredentials(const char* login, const char* password, const RegistrationOptions& options) override;
    void RegisterWithToken(const char* token, const RegistrationOptions& options) override;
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

    // The raw key set of "/idp/keys".
    std::string FetchKeySet();

private:
    struct Saved;

    RetryPolicy SelectedPolicy(const RetryPolicy& requestPolicy = {}) const;
    void RunWithRetries(const std::function<void()>& work, const RetryPolicy& policy);
    // Sends through the retry rules with "Authorization: Bearer <cached token>"; the body of the 2xx answer.
    std::string FixedCall(const std::string& method, const std::string& path, std::string body = {},
                          std::vector<std::string> extraHeaders = {});
    void RegisterOAuthClient(ZubRequest request);
    std::string RequestToken(const ZubRequest& request, const std::string& baseUrl, bool retrying);
    void RefreshAccessToken();
    void SendRegistration(const std::string& forward, std::string body);
    void SendUnregistration(const std::string& forward, bool force);
    RegistrationInfo ReadRegistration();
    std::string CachedToken() const;
    void StoreToken(std::string token);
    ClientCredentials Credentials() const;
    void StoreCredentials(ClientCredentials credentials);
    void ConnectWithToken(const std::string& token);
    void ConnectWithKeyPair(const ZubRsaKeyPair& pair);
    void Save(ConnectKind kind, const std::function<void(Saved&)>& fill);

    std::shared_ptr<ZubConnection> connection_;
    mutable std::mutex credentialsMutex_;
    ClientCredentials credentials_;
    mutable std::mutex tokenMutex_;
    std::string token_;
    mutable std::mutex policyMutex_;
    RetryPolicy policy_;
    std::recursive_mutex connectMutex_;
    std::atomic<bool> reconnecting_{false};
    std::unique_ptr<Saved> saved_;
};

// The agent core's shared key pair from a native folder ("shared.prv", "shared.pub"); see above.
// std::ios_base::failure when a file cannot be read, std::runtime_error when the folder or the
// private key's file is refused, ZubErrorException when the texts are no key pair.
std::unique_ptr<ZubRsaKeyPair> LoadSharedKeyPair(const std::filesystem::path& folder);

// "grant_type=client_credentials&client_id=..&client_secret=..[&scope=..]" as a POST to /idp/token.
ZubRequest ClientCredentialsRequest(const ClientCredentials& credentials, const std::string& scope);

}  // namespace Zub
