/*
 * Wraps the Zub library in an object that holds one client, its endpoint and a cached token, all
 * guarded by mutex_. CreateAuthenticator sets the library up first, because the constructor
 * already connects. Connect replaces the client under the exclusive lock, while verifications
 * share it. VerifyToken runs VerifyOnce and, after a failure of the connection, calls Connect and
 * runs it once more. Library errors become exceptions through Zub::ThrowIfFailed, except in a
 * verification, where an Attempt carries the outcome.
 */
#include "agent_client/Authenticator.h"

#include "agent_client/Error.h"
#include "agent_client/QuentaLocation.h"
#include "common/logging/Logger.h"
#include "common/time/Clock.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/ControlEscaping.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace Morvane::Dravik::Kesh::Auth {
namespace {

constexpr std::size_t FirstTextCapacity = 16 * 1024;
constexpr int TextFetchRetries = 3;
constexpr const char* NotConnected = "Quenta is not connected";

const Morvane::Dravik::Common::ClockInterface& LineClock()
{
    static const Morvane::Dravik::Common::Clock clock;
    return clock;
}

}  // namespace

// Calls the operation until the text fits, at most four times. If the first call reports 20000 for
// the 16384-byte buffer, the second gets 20000 bytes and the result has 19999 characters, since
// the length counts the closing zero.
std::string FetchZubText(const std::function<zub_error*(char*, std::size_t, std::size_t*)>& operation)
{
    std::vector<char> buffer(FirstTextCapacity);
    for (int attempt = 0;; ++attempt) {
        std::size_t required = 0;
        zub_error* error = operation(buffer.data(), buffer.size(), &required);
        // The reported length must exceed the present size, so a repeat always has a larger
        // buffer; a "too small" answer without one goes on to ThrowIfFailed.
        if (error && error->rc == ZUB_BUFFER_TOO_SMALL && attempt < TextFetchRetries && required > buffer.size()) {
            zub_error_free(error);
            buffer.assign(required, '\0');
            continue;
        }
        Zub::ThrowIfFailed(error);
        // Keeps the read inside the buffer should a success report more than its size. The test
        // for 0 below keeps length - 1 from wrapping around.
        const std::size_t length = std::min(required, buffer.size());
        std::string text(buffer.data(), length == 0 ? 0 : length - 1);
        std::fill(buffer.begin(), buffer.end(), '\0');
        return text;
    }
}

namespace {

// A line may quote an answer of the agent core: its control characters are escaped, so that it
// stays one line of the log.
void WriteLibraryLine(const char* line, void*)
{
    LOG_DEBUG << "[zub] "
              << Platform::Text::EscapeControlCharacters(Platform::Text::Utf8ToWide(line ? line : ""));
}

// The library never asks it: the connect policy's time-out of 0 ends a failed request after
// its first pause.
bool KeepTrying(const zub_error*, uint64_t, void*)
{
    return false;
}

// Reaches NoteScopeEntry as userData. accepted points to the list held by VerifyOnce, and granted
// is only ever set to true, so one fitting entry is enough whatever follows it.
struct ScopeMatch {
    const std::vector<std::string>* accepted = nullptr;
    bool granted = false;
};

// Notes whether an entry names an accepted resource; the library is told yes for every entry,
// so that its own refusal (code 10) keeps its meaning.
bool NoteScopeEntry(const char*, const char* resourceName, const char*, const char*, void* userData)
{
    auto* match = static_cast<ScopeMatch*>(userData);
    // The comparison is exact: "*" in the list fits a resource named "*" and is no wildcard for
    // others.
    if (resourceName && std::find(match->accepted->begin(), match->accepted->end(), resourceName) !=
                            match->accepted->end()) {
        match->granted = true;
    }
    return true;
}

}  // namespace

std::int32_t ZubLogLevelFor(int serviceLevel) noexcept
{
    switch (serviceLevel) {
    case 0:
        return ZUB_LOG_DBG;
    case 2:
        return ZUB_LOG_WARN;
    case 3:
    case 4:
        return ZUB_LOG_ERR;
    default:
        return ZUB_LOG_INF;
    }
}

// A configured list replaces the default instead of adding to it: with only "other" in the
// registry, the unit name is no longer accepted. A value of another type counts as missing.
std::vector<std::string> AcceptedTokenResources(const std::string& unitName)
{
    namespace Registry = Platform::Registry;
    std::vector<std::string> names;
    Registry::Key key;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (Registry::OpenKey(Registry::LocalMachine(), AcceptedTokenResourcesKey, Registry::Access::Read, key) ==
            Platform::Error::Success &&
        Registry::QueryValue(key, AcceptedTokenResourcesValue, type, data) == Platform::Error::Success &&
        type == Registry::ValueType::MultiString) {
        for (const std::wstring& name : Registry::TextsOfImage(data)) {
            names.push_back(Platform::Text::WideToUtf8(name));
        }
    }
    if (names.empty()) {
        names = {unitName, "*"};
    }
    return names;
}

// One verification: rc 0 is success; otherwise the failure the caller would see.
struct Authenticator::Attempt {
    std::int32_t rc = ZUB_NO_ERROR;
    // connected and granted start as true and are cleared by a failure that was found; granted has
    // a meaning only while rc is ZUB_NO_ERROR.
    bool connected = true;
    bool granted = true;
    std::optional<Zub::Error> error;

    bool Failed() const { return !connected || !granted || rc != ZUB_NO_ERROR; }
    // Only a failure of the connection may pass with a new one.
    bool WorthReconnecting() const
    {
        return !connected || rc == ZUB_CONNECTION_ERROR || rc == ZUB_INCORRECT_RESPONSE ||
               rc == ZUB_INCORRECT_CREDENTIALS;
    }
    // The connection is looked at first, because without a client rc is still ZUB_NO_ERROR.
    std::string Text() const
    {
        if (!connected) {
            return NotConnected;
        }
        if (rc == ZUB_INVALID_SIGNATURE) {
            return "Invalid signature";
        }
        if (rc == ZUB_VERIFICATION_FAILED || !granted) {
            return "Verification failed";
        }
        return error ? error->what() : "";
    }
    // A bad signature leaves as std::invalid_argument, a lost connection or refused token as
    // std::runtime_error, and other codes as the stored Zub::Error. The test of error guards the
    // dereference at the end.
    [[noreturn]] void Throw() const
    {
        if (rc == ZUB_INVALID_SIGNATURE) {
            throw std::invalid_argument(Text());
        }
        if (!connected || !granted || rc == ZUB_VERIFICATION_FAILED || !error) {
            throw std::runtime_error(Text());
        }
        throw *error;
    }
};

void Authenticator::ClientRelease::operator()(zub_client* client) const noexcept
{
    zub_client_free(client);
}

// The callback is registered ahead of Connect so that it governs the first attempt too. Connect
// logs its failures instead of throwing them, so an unreachable agent core still leaves a usable
// object.
Authenticator::Authenticator(std::string unitName)
    : unitName_(std::move(unitName)), connectFailureLines_(LineClock()), reconnectLines_(LineClock())
{
    Zub::ThrowIfFailed(zub_set_connect_callback(0, KeepTrying, nullptr));
    Connect();
}

Authenticator::~Authenticator() = default;

// The shared lock ends with its block, since Connect takes the same mutex exclusively and would
// otherwise deadlock. If Connect brings no endpoint, the result is empty.
std::optional<std::pair<std::string, std::int32_t>> Authenticator::GetQuentaEndpoint()
{
    {
        const std::shared_lock lock(mutex_);
        if (endpoint_) {
            return endpoint_;
        }
    }
    Connect();
    const std::shared_lock lock(mutex_);
    return endpoint_;
}

void Authenticator::Connect()
{
    const std::unique_lock lock(mutex_);
    try {
        // Held here until the call has succeeded, so a failed connection leaves the former client
        // in place.
        zub_client* made = nullptr;
        Zub::ThrowIfFailed(zub_connect_with_rsa_key_pair(nullptr, &made));
        client_.reset(made);
        const std::string location = FetchZubText([this](char* buffer, std::size_t capacity, std::size_t* required) {
            return zub_get_quenta_location(client_.get(), buffer, capacity, required);
        });
        endpoint_ = ParseQuentaLocation(location);
        LOG_INFO << "[zub] Connected to quenta at: " << endpoint_->first << ":" << endpoint_->second;
    } catch (const std::exception& failure) {
        if (const auto leftOut = connectFailureLines_.Admit()) {
            LOG_WARNING << "[zub] Failed to connect to quenta: " << failure.what()
                        << Logging::RateLimitedLine::Note(*leftOut);
        }
    }
}

std::string Authenticator::GetAccessToken()
{
    {
        const std::shared_lock lock(mutex_);
        if (token_) {
            return *token_;
        }
    }
    const std::unique_lock lock(mutex_);
    // Looked at again because another thread may have fetched the token while this one waited for
    // the exclusive lock.
    if (token_) {
        return *token_;
    }
    if (!client_) {
        throw std::runtime_error(NotConnected);
    }
    // A fetch that throws leaves token_ empty, so the next call tries again.
    token_ = FetchZubText([this](char* buffer, std::size_t capacity, std::size_t* required) {
        return zub_get_access_token(client_.get(), nullptr, buffer, capacity, required);
    });
    return *token_;
}

Authenticator::Attempt Authenticator::VerifyOnce(const std::string& token)
{
    // Read before the lock is taken, so the registry access delays no Connect. The list has to
    // outlive zub_verify_token, whose callback reaches it through match.
    const std::vector<std::string> accepted = AcceptedTokenResources(unitName_);
    ScopeMatch match{&accepted};
    Attempt attempt;
    const std::shared_lock lock(mutex_);
    if (!client_) {
        attempt.connected = false;
        return attempt;
    }
    zub_error* error = zub_verify_token(client_.get(), token.data(), token.size(), NoteScopeEntry, &match);
    if (error) {
        attempt.rc = error->rc;
        if (error->rc != ZUB_NO_ERROR) {
            attempt.error.emplace(*error);
        }
        zub_error_free(error);
    }
    // Scopes count only for a token the library accepted; otherwise its own code stays the reason.
    if (attempt.rc == ZUB_NO_ERROR) {
        attempt.granted = match.granted;
    }
    return attempt;
}

void Authenticator::VerifyToken(const std::string& token)
{
    if (token.empty()) {
        throw std::invalid_argument("Token does not exists");
    }
    Attempt attempt = VerifyOnce(token);
    if (attempt.Failed() && attempt.WorthReconnecting()) {
        if (const auto leftOut = reconnectLines_.Admit()) {
            LOG_WARNING << "[zub] Failed to verify token, will retry again after quenta reconnection: "
                        << attempt.Text() << Logging::RateLimitedLine::Note(*leftOut);
        }
        // Not bound to the rate limit above: the reconnection happens even when the warning is
        // held back. VerifyOnce has released its shared lock by now, which Connect needs.
        Connect();
        attempt = VerifyOnce(token);
    }
    if (attempt.Failed()) {
        attempt.Throw();
    }
}

// Connect leaves the token cached, so a caller that wants a new one has to come here before
// GetAccessToken.
void Authenticator::ResetAccessToken()
{
    const std::unique_lock lock(mutex_);
    token_.reset();
}

// A missing client and a failed fetch both give an empty result; only the latter logs a warning.
std::optional<std::string> Authenticator::GetRegistrationServerAddress()
{
    const std::shared_lock lock(mutex_);
    if (!client_) {
        return std::nullopt;
    }
    try {
        return FetchZubText([this](char* buffer, std::size_t capacity, std::size_t* required) {
            return zub_get_registration_server_address(client_.get(), buffer, capacity, required);
        });
    } catch (const std::exception& failure) {
        LOG_WARNING << "[zub] Failed to get registration server address: " << failure.what();
        return std::nullopt;
    }
}

// Null also results when the constructor throws because the library refused the connect callback.
std::unique_ptr<AuthenticatorInterface> CreateAuthenticator(const std::string& unitName, int logLevel)
{
    try {
        Zub::ThrowIfFailed(zub_set_unit_name(unitName.c_str()));
        Zub::ThrowIfFailed(zub_set_log_callback(WriteLibraryLine, nullptr));
        Zub::ThrowIfFailed(zub_set_log_level(ZubLogLevelFor(logLevel)));
        return std::make_unique<Authenticator>(unitName);
    } catch (const std::exception& failure) {
        LOG_WARNING << "[zub] Failed to create authenticator: " << failure.what();
        return nullptr;
    }
}

}  // namespace Morvane::Dravik::Kesh::Auth
