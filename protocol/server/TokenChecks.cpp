#include "protocol/server/TokenChecks.h"

#include "protocol/server/TokenExpiry.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

std::string NoAnswerWithin(std::chrono::nanoseconds within)
{
    return "no answer within " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(within).count()) +
           " ms";
}

}  // namespace

template <class Value>
const Value* TokenChecks::Memory<Value>::Find(const TokenDigest& digest, TimePoint now)
{
    const auto found = entries_.find(digest);
    if (found == entries_.end()) {
        return nullptr;
    }
    if (now >= found->second.until) {
        entries_.erase(found);
        return nullptr;
    }
    return &found->second.value;
}

template <class Value>
void TokenChecks::Memory<Value>::Remember(const TokenDigest& digest, Value value, TimePoint until)
{
    const std::uint64_t serial = ++serial_;
    entries_.insert_or_assign(digest, Entry{std::move(value), until, serial});
    order_.emplace_back(digest, serial);
    while (order_.size() > most_) {
        const auto& [oldest, at] = order_.front();
        if (const auto found = entries_.find(oldest); found != entries_.end() && found->second.serial == at) {
            entries_.erase(found);
        }
        order_.pop_front();
    }
}

TokenChecks::TokenChecks(Kesh::Auth::AuthenticatorInterface& authenticator, const Common::ClockInterface& clock)
    : TokenChecks(authenticator, clock, Limits{})
{
}

TokenChecks::TokenChecks(Kesh::Auth::AuthenticatorInterface& authenticator, const Common::ClockInterface& clock,
                         Limits limits)
    : authenticator_(authenticator),
      clock_(clock),
      limits_(limits),
      refused_(limits.mostRemembered),
      accepted_(limits.mostRemembered)
{
    for (std::size_t i = 0; i < std::max<std::size_t>(limits_.workers, 1); ++i) {
        threads_.emplace_back([this] { Work(); });
    }
    threads_.emplace_back([this] { Watch(); });
}

TokenChecks::~TokenChecks()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void TokenChecks::Check(const PeerUser& peer, const std::string& token, Done done)
{
    const TokenDigest digest = DigestOf(token);
    std::optional<std::string> refusal;
    {
        std::lock_guard guard(lock_);
        const auto now = clock_.Now();
        if (accepted_.Find(digest, now)) {
            refusal = std::nullopt;
        } else if (const std::string* remembered = refused_.Find(digest, now)) {
            refusal = *remembered;
        } else {
            const auto found = pending_.find(digest);
            // Started already, or waiting in this user's queue: the request joins it.
            const bool joins = found != pending_.end() &&
                               (found->second.started || std::find(found->second.queuedBy.begin(),
                                                                   found->second.queuedBy.end(),
                                                                   peer) != found->second.queuedBy.end());
            const auto queue = queues_.find(peer);
            if (joins || queue == queues_.end() || queue->second.size() < limits_.mostPending) {
                Pending& pending = found != pending_.end() ? found->second : pending_[digest];
                if (pending.token.empty()) {
                    pending.token = token;
                }
                pending.waiters.push_back({std::move(done), std::chrono::steady_clock::now() + limits_.answerWithin});
                if (!joins) {
                    // Also in this user's queue when another user's holds it, so that its turn
                    // comes whatever that queue holds before it.
                    pending.queuedBy.push_back(peer);
                    queues_[peer].push_back(digest);
                }
                changed_.notify_all();
                return;
            }
            refusal = "too many tokens wait for verification";
        }
    }
    done(std::move(refusal));
}

std::optional<TokenDigest> TokenChecks::Next()
{
    while (!queues_.empty()) {
        // Local users are few: a look at each is cheap.
        auto next = queues_.begin();
        for (auto queue = queues_.begin(); queue != queues_.end(); ++queue) {
            if (lastServed_[queue->first] < lastServed_[next->first]) {
                next = queue;
            }
        }
        lastServed_[next->first] = ++served_;
        const TokenDigest digest = next->second.front();
        next->second.pop_front();
        if (next->second.empty()) {
            queues_.erase(next);
        }
        const auto found = pending_.find(digest);
        if (found == pending_.end() || found->second.started) {
            continue;
        }
        Unqueue(digest, found->second);
        return digest;
    }
    return std::nullopt;
}

void TokenChecks::Unqueue(const TokenDigest& digest, Pending& pending)
{
    for (const PeerUser& user : pending.queuedBy) {
        const auto queue = queues_.find(user);
        if (queue == queues_.end()) {
            continue;
        }
        auto& digests = queue->second;
        digests.erase(std::remove(digests.begin(), digests.end(), digest), digests.end());
        if (digests.empty()) {
            queues_.erase(queue);
        }
    }
    pending.queuedBy.clear();
}

void TokenChecks::RememberOutcome(const TokenDigest& digest, const std::string& token,
                                  const std::optional<std::string>& refusal)
{
    const auto now = clock_.Now();
    if (refusal) {
        refused_.Remember(digest, *refusal, now + limits_.refusalMemory);
        return;
    }
    auto keep = limits_.acceptanceMemory;
    if (const auto expiry = TokenExpiry(token)) {
        keep = std::min<std::chrono::nanoseconds>(keep, *expiry - std::chrono::system_clock::now());
    }
    if (keep > std::chrono::nanoseconds::zero()) {
        accepted_.Remember(digest, true, now + keep);
    }
}

void TokenChecks::Work()
{
    std::unique_lock guard(lock_);
    while (true) {
        std::optional<TokenDigest> digest;
        changed_.wait(guard, [this, &digest] { return stopping_ || (digest = Next()).has_value(); });
        if (stopping_) {
            return;
        }
        Pending& pending = pending_.at(*digest);
        pending.started = true;
        // The text stays with the entry for the requests that join while it is verified.
        const std::string token = pending.token;
        guard.unlock();

        std::optional<std::string> refusal;
        try {
            authenticator_.VerifyToken(token);
        } catch (const std::exception& error) {
            refusal = error.what();
        } catch (...) {
            refusal = "unknown error";
        }

        guard.lock();
        RememberOutcome(*digest, token, refusal);
        Answers answers;
        if (const auto done = pending_.find(*digest); done != pending_.end()) {
            for (auto& waiter : done->second.waiters) {
                answers.emplace_back(std::move(waiter.done), refusal);
            }
            pending_.erase(done);
        }
        guard.unlock();
        for (auto& [done, answer] : answers) {
            done(std::move(answer));
        }
        guard.lock();
    }
}

void TokenChecks::Expire(Deadline now, Answers& answers)
{
    for (auto entry = pending_.begin(); entry != pending_.end();) {
        auto& waiters = entry->second.waiters;
        const auto due = std::stable_partition(waiters.begin(), waiters.end(),
                                               [now](const Waiter& waiter) { return waiter.deadline > now; });
        for (auto waiter = due; waiter != waiters.end(); ++waiter) {
            answers.emplace_back(std::move(waiter->done), NoAnswerWithin(limits_.answerWithin));
        }
        waiters.erase(due, waiters.end());
        if (waiters.empty() && !entry->second.started) {
            Unqueue(entry->first, entry->second);
            entry = pending_.erase(entry);
        } else {
            ++entry;
        }
    }
}

void TokenChecks::Watch()
{
    std::unique_lock guard(lock_);
    while (!stopping_) {
        std::optional<Deadline> next;
        for (const auto& [digest, entry] : pending_) {
            for (const auto& waiter : entry.waiters) {
                next = next ? std::min(*next, waiter.deadline) : waiter.deadline;
            }
        }
        if (next) {
            changed_.wait_until(guard, *next);
        } else {
            changed_.wait(guard);
        }
        if (stopping_) {
            return;
        }
        Answers answers;
        Expire(std::chrono::steady_clock::now(), answers);
        if (!answers.empty()) {
            guard.unlock();
            for (auto& [done, answer] : answers) {
                done(std::move(answer));
            }
            guard.lock();
        }
    }
}

}  // namespace Morvane::Dravik::Tervalis::Http
