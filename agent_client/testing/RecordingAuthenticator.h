#pragma once

// Test helper: an AuthenticatorInterface (contracts/agent_client/AuthenticatorInterface.h) that records
// every call and answers as the test says, for code that needs tokens or the agent core's
// endpoint without an agent core.
//
//   RecordingAuthenticator auth;
//   auth.AcceptToken("good");                       // VerifyToken("good") passes; any other text is refused
//   auth.SetEndpoint({{"127.0.0.1", 7000}});
//   auth.SetAccessToken("token-1");                 // nothing: GetAccessToken throws "Quenta is not connected"
//   auth.HoldCalls();                               // calls wait (already recorded) until ReleaseCalls
//   auth.Calls();                                   // {"GetQuentaEndpoint", "VerifyToken good", ...}
//
// Refusals: "" -> std::invalid_argument "Token does not exists"; an unaccepted token ->
// std::runtime_error "Verification failed". Calls may come from any thread.

#include "contracts/agent_client/AuthenticatorInterface.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Morvane::Testing {

class RecordingAuthenticator : public Dravik::Kesh::Auth::AuthenticatorInterface {
public:
    void AcceptToken(std::string token);
    void SetEndpoint(std::optional<std::pair<std::string, std::int32_t>> endpoint);
    void SetAccessToken(std::optional<std::string> token);
    void SetRegistrationServerAddress(std::optional<std::string> address);
    void HoldCalls();
    void ReleaseCalls();
    // Calls waiting now because they are held.
    std::size_t HeldCalls() const;
    std::vector<std::string> Calls() const;
    // Forgets the calls recorded so far (and the memory they took).
    void ForgetCalls();

    std::optional<std::pair<std::string, std::int32_t>> GetQuentaEndpoint() override;
    void Connect() override;
    std::string GetAccessToken() override;
    void VerifyToken(const std::string& token) override;
    void ResetAccessToken() override;
    std::optional<std::string> GetRegistrationServerAddress() override;

private:
    // Records the call and waits while calls are held; returns with the lock taken.
    std::unique_lock<std::mutex> Enter(std::string call);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::size_t waiting_ = 0;
    std::vector<std::string> calls_;
    std::set<std::string> accepted_;
    std::optional<std::pair<std::string, std::int32_t>> endpoint_;
    std::optional<std::string> token_;
    std::optional<std::string> registrationServer_;
};

}  // namespace Morvane::Testing
