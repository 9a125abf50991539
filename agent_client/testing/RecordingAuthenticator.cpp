/*
 * Answers authenticator calls with values a test sets, under one mutex that guards the answers,
 * the call log and the hold flag. Each overridden method begins in Enter, which logs the call,
 * waits while calls are held and hands back the lock, so the answer is read under that same lock.
 * A test can therefore change an answer while a call is held, and the released call returns the
 * new one.
 */
#include "agent_client/testing/RecordingAuthenticator.h"

#include <stdexcept>

namespace Morvane::Testing {

void RecordingAuthenticator::AcceptToken(std::string token)
{
    const std::lock_guard lock(mutex_);
    accepted_.insert(std::move(token));
}

void RecordingAuthenticator::SetEndpoint(std::optional<std::pair<std::string, std::int32_t>> endpoint)
{
    const std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
}

void RecordingAuthenticator::SetAccessToken(std::optional<std::string> token)
{
    const std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

void RecordingAuthenticator::SetRegistrationServerAddress(std::optional<std::string> address)
{
    const std::lock_guard lock(mutex_);
    registrationServer_ = std::move(address);
}

void RecordingAuthenticator::HoldCalls()
{
    const std::lock_guard lock(mutex_);
    held_ = true;
}

void RecordingAuthenticator::ReleaseCalls()
{
    {
        const std::lock_guard lock(mutex_);
        held_ = false;
    }
    // One flag holds all waiting calls, so all are woken; the mutex is already free, so they need
    // not block on this thread.
    released_.notify_all();
}

std::size_t RecordingAuthenticator::HeldCalls() const
{
    const std::lock_guard lock(mutex_);
    return waiting_;
}

std::vector<std::string> RecordingAuthenticator::Calls() const
{
    const std::lock_guard lock(mutex_);
    return calls_;
}

void RecordingAuthenticator::ForgetCalls()
{
    const std::lock_guard lock(mutex_);
    // The swap hands the old storage to a temporary that frees it here; clear() would keep the
    // capacity.
    std::vector<std::string>().swap(calls_);
}

std::unique_lock<std::mutex> RecordingAuthenticator::Enter(std::string call)
{
    std::unique_lock lock(mutex_);
    calls_.push_back(std::move(call));
    // Counted even when nothing is held, but then the mutex stays taken until the count drops
    // again, so HeldCalls does not see such a call.
    ++waiting_;
    // The wait gives up the mutex while blocked, which lets HeldCalls, the setters and
    // ReleaseCalls run. If HoldCalls runs again before a woken call gets the mutex back, that call
    // keeps waiting.
    released_.wait(lock, [this] { return !held_; });
    --waiting_;
    return lock;
}

std::optional<std::pair<std::string, std::int32_t>> RecordingAuthenticator::GetQuentaEndpoint()
{
    const auto lock = Enter("GetQuentaEndpoint");
    return endpoint_;
}

void RecordingAuthenticator::Connect()
{
    const auto lock = Enter("Connect");
}

std::string RecordingAuthenticator::GetAccessToken()
{
    const auto lock = Enter("GetAccessToken");
    if (!token_) {
        throw std::runtime_error("Quenta is not connected");
    }
    return *token_;
}

void RecordingAuthenticator::VerifyToken(const std::string& token)
{
    const auto lock = Enter("VerifyToken " + token);
    // Checked before the accepted set, so even AcceptToken("") does not make an empty token pass.
    if (token.empty()) {
        throw std::invalid_argument("Token does not exists");
    }
    if (accepted_.count(token) == 0) {
        throw std::runtime_error("Verification failed");
    }
}

// Only logs the call: token_ stays set, so a later GetAccessToken still returns it.
void RecordingAuthenticator::ResetAccessToken()
{
    const auto lock = Enter("ResetAccessToken");
}

std::optional<std::string> RecordingAuthenticator::GetRegistrationServerAddress()
{
    const auto lock = Enter("GetRegistrationServerAddress");
    return registrationServer_;
}

}  // namespace Morvane::Testing
