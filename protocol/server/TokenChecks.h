#pragma once

// The verification of the bearer tokens of management requests, off the HTTP thread, so that
// no token (an invented one the agent core is slow to refuse, say) holds other requests, and no
// local user's tokens hold another user's:
//
//   TokenChecks checks(authenticator, clock);
//   checks.Check(session->PeerUser(), token, [](std::optional<std::string> refusal) { ... });
//                                                                      // nothing: accepted
//
// A token accepted is remembered for AcceptanceMemory (no longer than its expiry, the "exp" of a
// JSON Web Token), a token refused for RefusalMemory: either is answered again at once, on the
// caller's thread, without asking the agent core. Both memories are short, so that a quick repeat
// needs no second verification and a token the agent core would now refuse (its keys made anew by a
// new serve, the accepted resources changed) is taken no longer than that after. What is remembered
// of a token is its digest (TokenDigest.h), at most MostRemembered of each kind, the oldest
// forgotten first, so the memory is bounded whatever the tokens' length.
//
// Any other token waits in its peer user's queue (one queue for connections whose user cannot be
// told) and is verified by the authenticator on one of the checker's Workers threads. The
// workers take one token at a time from the queue of the user served least lately, so one user's
// tokens, however many,
// make another user's next token wait for at most the verifications under way. Requests with
// a token already waiting or being verified share that verification. Every request has its
// answer within AnswerWithin: one whose verification has not ended by then is refused ("no
// answer within 3000 ms"), and a verification that nobody waits for any more is dropped before
// it starts. While MostPending tokens of a user wait, the user's further ones are refused at once
// ("too many tokens wait for verification").
//
// `done` is called exactly once per Check, on the caller's thread or a checker thread, never
// with a lock of the checker held. The destructor refuses nothing more: it drops what waits
// (destroying the callbacks uncalled) and joins its threads after the verifications under way.

#include "protocol/server/TokenDigest.h"

#include "contracts/agent_client/AuthenticatorInterface.h"
#include "common/time/ClockInterface.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http {

class TokenChecks {
public:
    // The refusal's text, or nothing when the token was accepted.
    using Done = std::function<void(std::optional<std::string> refusal)>;
    // The local user of the connection that sent the token, when it can be told.
    using PeerUser = std::optional<std::uint32_t>;

    struct Limits {
        std::size_t workers = 4;
        std::chrono::nanoseconds answerWithin = std::chrono::seconds(3);
        // Measured on the clock given to the checker.
        std::chrono::nanoseconds refusalMemory = std::chrono::seconds(5);
        std::chrono::nanoseconds acceptanceMemory = std::chrono::seconds(5);
        // Per peer user.
        std::size_t mostPending = 256;
        // Of refusals, and of acceptances.
        std::size_t mostRemembered = 4096;
    };

    TokenChecks(Kesh::Auth::AuthenticatorInterface& authenticator, const Common::ClockInterface& clock);
    TokenChecks(Kesh::Auth::AuthenticatorInterface& authenticator, const Common::ClockInterface& clock,
                Limits limits);
    ~TokenChecks();
    TokenChecks(const TokenChecks&) = delete;
    TokenChecks& operator=(const TokenChecks&) = delete;

    void Check(const PeerUser& peer, const std::string& token, Done done);

private:
    using Deadline = std::chrono::steady_clock::time_point;
    using TimePoint = Common::ClockInterface::TimePoint;

    struct Waiter {
        Done done;
        Deadline deadline;
    };
    struct Pending {
        std::string token;
        std::vector<Waiter> waiters;
        // The users whose queues hold it while it is not started.
        std::vector<PeerUser> queuedBy;
        bool started = false;
    };
    // Answers handed out after the lock is let go.
    using Answers = std::vector<std::pair<Done, std::optional<std::string>>>;

    // Digests, each remembered until a time of the checker's clock, the oldest forgotten first
    // beyond the most.
    template <class Value>
    class Memory {
    public:
        explicit Memory(std::size_t most) : most_(most) {}
        // The value while its time has not passed; a passed one is forgotten.
        const Value* Find(const TokenDigest& digest, TimePoint now);
        void Remember(const TokenDigest& digest, Value value, TimePoint until);

    private:
        struct Entry {
            Value value;
            TimePoint until;
            std::uint64_t serial;
        };
        std::size_t most_;
        std::uint64_t serial_ = 0;
        std::unordered_map<TokenDigest, Entry, TokenDigestHash> entries_;
        // In order of remembering; an entry renewed since keeps its place by its newer serial.
        std::deque<std::pair<TokenDigest, std::uint64_t>> order_;
    };

    void Work();
    void Watch();
    // With the lock held: the digest of the next token to verify, taken from the queue of the
    // user served least lately, or nothing.
    std::optional<TokenDigest> Next();
    // With the lock held: takes the digest out of the queues of the users that queued it.
    void Unqueue(const TokenDigest& digest, Pending& pending);
    // With the lock held: refuses the waiters whose time is up; forgets tokens nobody waits for.
    void Expire(Deadline now, Answers& answers);
    void RememberOutcome(const TokenDigest& digest, const std::string& token,
                         const std::optional<std::string>& refusal);

    Kesh::Auth::AuthenticatorInterface& authenticator_;
    const Common::ClockInterface& clock_;
    const Limits limits_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::unordered_map<TokenDigest, Pending, TokenDigestHash> pending_;
    // Each user's tokens not yet started, in order of arrival; a user has a queue while it holds
    // any.
    std::map<PeerUser, std::deque<TokenDigest>> queues_;
    // When each user's queue was last served, in verifications started: a user that comes has
    // its turn before every user served since it was, and a new one before all.
    std::map<PeerUser, std::uint64_t> lastServed_;
    std::uint64_t served_ = 0;
    Memory<std::string> refused_;
    Memory<bool> accepted_;
    std::vector<std::thread> threads_;
};

}  // namespace Morvane::Dravik::Tervalis::Http
