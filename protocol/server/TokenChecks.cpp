#include "protocol/server/TokenChecks.h"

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

TokenChecks::TokenChecks(Kesh::Auth::AuthenticatorInterface& authenticator, const Common::ClockInterface& clock)
    : TokenChecks(authenticator, clock, Limits{})
{
}

TokenChecks::TokenChecks(Kesh::Auth::AuthenticatorInterface& authenticator, const Common::ClockInterface& clock,
                         Limits limits)
    : authenticator_(authenticator), clock_(clock), limits_(limits)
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

void TokenChecks::Check(const std::string& token, Done done)
{
    std::optional<std::string> refusal;
    {
        std::lock_guard guard(lock_);
        refusal = RememberedRefusal(token);
        if (!refusal) {
            Waiter waiter{std::move(done), std::chrono::steady_clock::now() + limits_.answerWithin};
            if (const auto found = pending_.find(token); found != pending_.end()) {
                found->second.waiters.push_back(std::move(waiter));
                changed_.notify_all();
                return;
            }
            if (queue_.size() < limits_.mostPending) {
                pending_[token].waiters.push_back(std::move(waiter));
                queue_.push_back(token);
                changed_.notify_all();
                return;
            }
            done = std::move(waiter.done);
            refusal = "too many tokens wait for verification";
        }
    }
    done(std::move(refusal));
}

std::optional<std::string> TokenChecks::RememberedRefusal(const std::string& token)
{
    const auto found = refused_.find(token);
    if (found == refused_.end()) {
        return std::nullopt;
    }
    if (clock_.Now() - found->second.at > limits_.refusalMemory) {
        refused_.erase(found);
        return std::nullopt;
    }
    return found->second.text;
}

void TokenChecks::Remember(const std::string& token, const std::string& refusal)
{
    const auto now = clock_.Now();
    refused_.insert_or_assign(token, Refusal{refusal, now});
    refusalOrder_.emplace_back(token, now);
    // The oldest go first; an entry renewed since keeps its place by its newer time.
    while (refusalOrder_.size() > limits_.mostRemembered) {
        const auto& [oldest, at] = refusalOrder_.front();
        if (const auto found = refused_.find(oldest); found != refused_.end() && found->second.at == at) {
            refused_.erase(found);
        }
        refusalOrder_.pop_front();
    }
}

void TokenChecks::Work()
{
    std::unique_lock guard(lock_);
    while (true) {
        changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        const std::string token = std::move(queue_.front());
        queue_.pop_front();
        const auto found = pending_.find(token);
        if (found == pending_.end()) {
            continue;
        }
        found->second.started = true;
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
        if (refusal) {
            Remember(token, *refusal);
        }
        Answers answers;
        if (const auto done = pending_.find(token); done != pending_.end()) {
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
            queue_.erase(std::find(queue_.begin(), queue_.end(), entry->first));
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
        for (const auto& [token, entry] : pending_) {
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
