#pragma once

// The client that works without the local agent core (chosen by QUENTA_SERVERLESS, see
// CreateZubClient.h): it registers the agent with the management server itself, keeps the
// registration and its OAuth client in reg.yml, takes TLS and proxy settings from quenta.yaml,
// and gets access tokens by the client-credentials grant of the stored client.
//
//   ZubClientDirect client;                                   // reads both files; makes "id" when missing
//   RegistrationOptions options;  options.serverUrl = "mgmt.example";  options.onPremise = 1;
//   client.RegisterWithCredentials("admin", "secret", options);   // https://mgmt.example:9877
//   client.GetAccessToken(buffer, nullptr, sizeof buffer, &size); // a new token on every call
//
// Connect operations, Reconnect, Register and SetConnectCallback do nothing; VerifyToken,
// CheckStatus, RegisterUnit, Unregister, SendRequest and Abort throw code 8.
//
// Transfers: one libcurl handle, one exchange at a time, with the system's transfer options
// (http and https only, no redirects, the system CA bundle, the library's time-outs); quenta.yaml
// may switch host or peer verification off, which each client made so logs at "warn".
// The registration lock guards the stored data; registration and unregistration hold it for
// their whole run. No token, password or client secret is written to a line.

#include "agent_client/Client.h"
#include "agent_client/QuentaConfig.h"
#include "agent_client/RegConfig.h"

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

namespace Zub {

class ZubClientDirect : public Client, public QuentaConfig, public RegConfig {
public:
    ZubClientDirect();
    ~ZubClientDirect() override;
    ZubClientDirect(const ZubClientDirect&) = delete;
    ZubClientDirect& operator=(const ZubClientDirect&) = delete;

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

    struct HttpReply {
        long status = 0;
        std::string body;
    };

private:
    struct Credentials {
        const char* login = nullptr;
        const char* password = nullptr;
        const char* token = nullptr;
    };

    void ConfigureCurl();
    HttpReply Perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                      const std::string& body);
    std::string Escape(const std::string& text);
    std::string RequestClientCredentialsToken(const std::string& tokenServer, const std::string& clientId,
                                              const std::string& clientSecret, const std::string& scope);
    std::string RequestPasswordToken(const std::string& server, bool cloud, const Credentials& credentials,
                                     const char* origin);
    // Under the registration lock: the stored text, by the buffer rule.
    void HandOut(const std::string& text, char* buffer, std::size_t capacity, std::size_t* required);

    zub_error* RegisterAgent(const Credentials& credentials, const RegistrationOptions& options);
    void RegisterAgentLocked(const Credentials& credentials, const RegistrationOptions& options);
    zub_error* UnregisterAgent(const Credentials& credentials);

    CURL* handle_ = nullptr;
    std::mutex transferMutex_;
    std::mutex registrationMutex_;
};

// Throws ZubErrorException with the reply's body as message when its status is no success.
void CheckReply(const ZubClientDirect::HttpReply& reply);
// "<token type> <access token>" of a token answer; code 4 when either is missing (the body
// itself is not quoted: it holds a token).
std::string ParseTokenReply(const std::string& body);

}  // namespace Zub
