#pragma once

// The authenticator over the Zub library (Zub.h): one client of the local agent core, connected
// with the agent's shared key pair, the agent core's endpoint, and a cached access token.
//
//   auto auth = CreateAuthenticator("tervalis", 1);   // nothing only when the library refuses its settings
//   auth->GetAccessToken();                          // fetched once, cached until ResetAccessToken
//
// CreateAuthenticator sets the library's unit name, its log (every line goes to the process log
// at debug severity as "[zub] " + line) and its level from the service's (0 debug -> "dbg",
// 2 warning -> "warn", 3 error and 4 critical -> "err", others -> "inf"), and connects once;
// the authenticator is returned even when the agent core is not reachable.
//
// A token passes VerifyToken only when the agent core signed it, it is in force, and one of its
// scope entries names an accepted resource: the REG_MULTI_SZ value "AcceptedTokenResources" under
// HKLM\SYSTEM\CurrentControlSet\Services\MorvaneTervalisService, read at each verification, or by
// default the unit name and "*". Failures that a new connection could mend (not connected, codes
// 3, 4 and 5) reconnect and try once more; a bad signature, an expired, malformed or foreign token
// is refused at once.
//
// Locks: Connect and token fetches hold the lock exclusively, network included; cached reads,
// verifications and the registration address share it.

#include "contracts/agent_client/AuthenticatorInterface.h"
#include "agent_client/Zub.h"
#include "common/logging/RateLimitedLine.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Kesh::Auth {

inline constexpr const wchar_t* AcceptedTokenResourcesKey = L"SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService";
inline constexpr const wchar_t* AcceptedTokenResourcesValue = L"AcceptedTokenResources";

// A text of a library entry that fills (buffer, capacity, required length): 16 KiB first, then,
// while the entry answers code 11, up to three more calls with the length it reported (a new
// token may be longer than the one before). Other failures throw Zub::Error.
std::string FetchZubText(const std::function<zub_error*(char*, std::size_t, std::size_t*)>& entry);

// The library's level for the service's log level.
std::int32_t ZubLogLevelFor(int serviceLevel) noexcept;
// The configured names, or the unit name and "*" when the value is missing or empty.
std::vector<std::string> AcceptedTokenResources(const std::string& unitName);

class Authenticator : public AuthenticatorInterface {
public:
    // Registers the library's connect callback (give up after the first pause) and connects once.
    explicit Authenticator(std::string unitName);
    ~Authenticator() override;
    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    std::optional<std::pair<std::string, std::int32_t>> GetQuentaEndpoint() override;
    void Connect() override;
    std::string GetAccessToken() override;
    void VerifyToken(const std::string& token) override;
    void ResetAccessToken() override;
    std::optional<std::string> GetRegistrationServerAddress() override;

private:
    struct ClientRelease {
        void operator()(zub_client* client) const noexcept;
    };
    struct Attempt;

    Attempt VerifyOnce(const std::string& token);

    const std::string unitName_;
    std::unique_ptr<zub_client, ClientRelease> client_;
    std::optional<std::pair<std::string, std::int32_t>> endpoint_;
    std::optional<std::string> token_;
    mutable std::shared_mutex mutex_;
    // Every management request with a token may lead to these two lines while the agent core is
    // away: at most one a minute each (RateLimitedLine.h).
    Logging::RateLimitedLine connectFailureLines_;
    Logging::RateLimitedLine reconnectLines_;
};

std::unique_ptr<AuthenticatorInterface> CreateAuthenticator(const std::string& unitName, int logLevel);

}  // namespace Morvane::Dravik::Kesh::Auth
