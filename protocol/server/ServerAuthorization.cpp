// The bearer token check of management requests and the failure streak of policy changes.

#include "protocol/server/Server.h"

#include "common/logging/Logger.h"
#include "common/logging/Redacted.h"
#include "contracts/protocol/alerts/UserAlerterInterface.h"
#include "protocol/server/RequestDump.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace Morvane::Dravik::Tervalis::Http {

std::optional<std::string> Server::FindHeader(const Dravik::Http::Request& request, std::string_view name)
{
    // Header names compare without regard to letter case in the request's header map, which
    // keeps one value per name.
    const auto found = request.headers.find(std::string(name));
    if (found == request.headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> Server::ExtractBearerToken(std::string_view value)
{
    static constexpr std::string_view scheme = "BEARER ";
    for (std::size_t start = 0; start + scheme.size() <= value.size(); ++start) {
        bool matches = true;
        for (std::size_t i = 0; i < scheme.size() && matches; ++i) {
            const char c = value[start + i];
            matches = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) == scheme[i];
        }
        if (matches) {
            return std::string(value.substr(start + scheme.size()));
        }
    }
    return std::nullopt;
}

bool Server::MayHoldToken(const std::optional<std::uint32_t>& user)
{
    return user && (*user == 0 || *user == static_cast<std::uint32_t>(::geteuid()));
}

void Server::AuthorizeToken(const SessionPointer& session, const Dravik::Http::Request& request,
                            std::function<void(bool accepted)> done)
{
    const auto warn = [this](const std::string& text) {
        if (const auto leftOut = tokenLines_.Admit()) {
            LOG_WARNING << text << Logging::RateLimitedLine::Note(*leftOut);
        }
    };
    const std::optional<std::string> header = FindHeader(request, "Authorization");
    if (!header) {
        warn("Request header does not contain \"Authorization\" field.");
        done(false);
        return;
    }
    const std::optional<std::string> token = ExtractBearerToken(*header);
    if (!token) {
        // The value may be a whole credential of another scheme: only its scheme word is shown.
        warn("Failed to retrieve bearer token from header: \"" + RedactedCredential(*header) + "\"");
        done(false);
        return;
    }
    // Decided before the token is verified: a token taken from its holder is refused as surely as
    // an invented one, and costs the agent core nothing. The peer user is asked of the kernel only
    // for a request that carries a token, and asked now, with the request's header in hand, not
    // taken over from the accept: the answer names the user whose process holds the sending socket
    // at this moment, or nobody once that socket has been closed (what the kernel keeps of a closed
    // socket may tell its user as 0, which TcpPeerUser never gives as root). No other socket can
    // take the other end's place meanwhile, since our end, still open, holds the connection's
    // addresses. So whichever comes first, the sender's close or our read, a closed sender's
    // request is refused here as nobody's; one that closes only after this question was its owner's
    // while it was asked.
    const TokenChecks::PeerUser user = session ? session->PeerUser() : std::nullopt;
    if (!MayHoldToken(user)) {
        if (const auto leftOut = tokenHolderLines_.Admit()) {
            LOG_WARNING << "Refused the bearer token of a connection of "
                        << (user ? "user " + std::to_string(*user) : std::string("a user that cannot be named"))
                        << ": only root and the service's own user may send one"
                        << Logging::RateLimitedLine::Note(*leftOut);
        }
        done(false);
        return;
    }
    tokenChecks_->Check(user, *token, [warn, done = std::move(done)](std::optional<std::string> refusal) {
        if (refusal) {
            warn("Failed to verify authorization token: " + *refusal);
        }
        done(!refusal);
    });
}

bool Server::TrackAuthorizationFailures(bool accepted)
{
    {
        const std::lock_guard guard(failureStreakLock_);
        if (accepted) {
            failureStreakStart_.reset();
            return true;
        }
        if (!failureStreakStart_) {
            failureStreakStart_ = clock_.Now();
        }
        const std::int64_t elapsedSeconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now() - *failureStreakStart_).count() /
            1'000'000'000;
        if (elapsedSeconds < alertIntervalSeconds_) {
            return false;
        }
        failureStreakStart_.reset();
    }
    alerter_.RaiseFailureToApplyServicePolicyAlert();
    return false;
}

}  // namespace Morvane::Dravik::Tervalis::Http
