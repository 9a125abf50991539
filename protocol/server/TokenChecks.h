#pragma once

// The verification of the bearer tokens of management requests, off the HTTP thread, so that
// no token (an invented one the agent core is slow to refuse, say) holds other requests:
//
//   TokenChecks checks(authenticator, clock);
//   checks.Check(token, [](std::optional<std::string> refusal) { ... });   // nothing: accepted
//
// A token refused within the last RefusalMemory is refused again at once, on the caller's
// thread, without asking the agent core. Any other is verified by the authenticator on one of
// the checker's Workers threads, in order of arrival; requests with a token already being
// verified share that verification. Every request has its answer within AnswerWithin: one
// whose verification has not ended by then is refused ("no answer from the agent core"), and a
// verification that nobody waits for any more is dropped before it starts. While MostPending
// tokens wait, further ones are refused at once.
//
// `done` is called exactly once per Check, on the caller's thread or a checker thread, never
// with a lock of the checker held. The destructor refuses nothing more: it drops what waits
// (destroying the callbacks uncalled) and joins its threads after the verifications under way.

#include "contracts/agent_client/AuthenticatorInterface.h"
#include "common/time/ClockInterface.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http {

class TokenChecks {
public:
    // The refusal's text, or nothing when the token was accepted.
    using Done = std::function<void(std::optional<std::string> refusal)>;

    struct Limits {
        std::size_t workers = 4;
        std::chrono::nanoseconds answerWithin = std::chrono::seconds(3);
        // Measured on the clock given to the checker.
        std::chrono::nanoseconds refusalMemory = std::chrono::seconds(5);
        std::size_t mostPending = 256;
        std::size_t mostRemembered = 4096;
    };

    TokenChecks(Kesh::Auth::AuthenticatorInterface& authenticator, const Common::ClockInterface& clock);
    TokenChecks(Kesh::Auth::AuthenticatorInterface& authenticator, const Common::ClockInterface& clock,
                Limits limits);
    ~TokenChecks();
    TokenChecks(const TokenChecks&) = delete;
    TokenChecks& operator=(const TokenChecks&) = delete;

    void Check(const std::string& token, Done done);

private:
    using Deadline = std::chrono::steady_clock::time_point;

    struct Waiter {
        Done done;
        Deadline deadline;
    };
    struct Pending {
        std::vector<Waiter> waiters;
        bool started = false;
    };
    // Answers handed out after the lock is let go.
    using Answers = std::vector<std::pair<Done, std::optional<std::string>>>;

    void Work();
    void Watch();
    // With the lock held: refuses the waiters whose time is up; forgets tokens nobody waits for.
    void Expire(Deadline now, Answers& answers);
    std::optional<std::string> RememberedRefusal(const std::string& token);
    void Remember(const std::string& token, const std::string& refusal);

    Kesh::Auth::AuthenticatorInterface& authenticator_;
    const Common::ClockInterface& clock_;
    const Limits limits_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Pending> pending_;
    // Tokens not yet started, in order of arrival.
    std::deque<std::string> queue_;
    struct Refusal {
        std::string text;
        Common::ClockInterface::TimePoint at;
    };
    std::map<std::string, Refusal> refused_;
    std::deque<std::pair<std::string, Common::ClockInterface::TimePoint>> refusalOrder_;
    std::vector<std::thread> threads_;
};

}  // namespace Morvane::Dravik::Tervalis::Http
