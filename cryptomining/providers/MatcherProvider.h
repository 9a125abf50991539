/*
 * Runs the inputs of processes through a table of matchers and remembers which matcher ids held
 * for each process. Query tests under the exclusive lock and calls the callback after releasing
 * it; HasMatch then answers from the remembered ids without testing again. Matches add up over
 * queries until UnmonitorProcess or ClearMatchers drops them. A derived class supplies the
 * predicate, and one that fetches its own input uses MatchLocked and calls the callback itself.
 */
#pragma once

// The one implementation of the matcher providers: a table of matchers, a match set and
// (when asked to) a last-query record per process, under one reader/writer lock.

#include "common/logging/Logger.h"
#include "contracts/cryptomining/providers/MatcherProviderInterface.h"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Morvane::Dravik::CryptominingProtection::Providers {

template <class Interface>
class MatcherProvider : public Interface {
public:
    using Input = typename Interface::Input;
    using Matcher = typename Interface::Matcher;
    using Record = typename Interface::Record;
    using Predicate = std::function<bool(const Input&, const Matcher&)>;

    MatcherProvider(std::string name, Predicate predicate, bool recordLast)
        : name_(std::move(name)), predicate_(std::move(predicate)), recordLast_(recordLast)
    {
    }

    // Nothing to prepare: match sets and records are created by the first query that needs them.
    void MonitorProcess(const ProcessId&) override {}

    void UnmonitorProcess(const ProcessId& pid) override
    {
        std::unique_lock guard(lock_);
        matches_.erase(pid);
        if (recordLast_) {
            lastQueries_.erase(pid);
        }
    }

    MatcherId AddMatcher(const Matcher& matcher) override
    {
        std::unique_lock guard(lock_);
        matchers_.push_back(matcher);
        // The id is the matcher's index: the first one added gets 0, the second 1. It holds until
        // ClearMatchers.
        return matchers_.size() - 1;
    }

    void ClearMatchers() override
    {
        std::unique_lock guard(lock_);
        matchers_.clear();
        // Ids start again from 0 after this, so match sets left behind would be read as matches of
        // the new matchers.
        matches_.clear();
        lastQueries_.clear();
    }

    void Query(const ProcessId& pid, const Input& input) override
    {
        bool matched = false;
        {
            // The lock ends with this block. It is not recursive, so a callback that asks HasMatch
            // would deadlock if it were still held.
            std::unique_lock guard(lock_);
            matched = MatchStep(pid, input);
        }
        if (matched) {
            // Callback comes from a base that depends on the template argument, so the name is not
            // found without this->.
            this->Callback(pid);
        }
    }

    std::optional<Record> GetLastMatch(const ProcessId& pid) override
    {
        std::shared_lock guard(lock_);
        const auto found = lastQueries_.find(pid);
        if (found == lastQueries_.end()) {
            return std::nullopt;
        }
        // A record is returned even when the last input matched nothing; it then carries no
        // matcher.
        return found->second;
    }

    std::optional<Input> GetLastInput(const ProcessId& pid) override
    {
        std::shared_lock guard(lock_);
        const auto found = lastQueries_.find(pid);
        if (found == lastQueries_.end()) {
            return std::nullopt;
        }
        return found->second.Input;
    }

    bool HasMatch(const ProcessId& pid, MatcherIdRange ids) override
    {
        std::shared_lock guard(lock_);
        const auto found = matches_.find(pid);
        if (found == matches_.end()) {
            return false;
        }
        // One remembered id is enough: with 2 and 5 remembered, a range that yields 3, 4 and 5
        // gives true. An empty range gives false.
        for (const MatcherId id : ids) {
            if (found->second.contains(id)) {
                return true;
            }
        }
        return false;
    }

protected:
    // Tests the input against every matcher, records what matched; true when one did. Takes
    // the exclusive lock itself.
    bool MatchLocked(const ProcessId& pid, const Input& input)
    {
        std::unique_lock guard(lock_);
        return MatchStep(pid, input);
    }

private:
    // The caller must hold the exclusive lock. The loop does not stop at the first match, because
    // HasMatch may be asked about any of the ids.
    bool MatchStep(const ProcessId& pid, const Input& input)
    {
        bool matched = false;
        for (MatcherId id = 0; id < matchers_.size(); ++id) {
            const Matcher& matcher = matchers_[id];
            if (!Holds(pid, input, id, matcher)) {
                continue;
            }
            LOG_DEBUG << name_ << " query from process ID [" << pid << "] matches matcher ID: " << id;
            matches_[pid].insert(id);
            if (recordLast_) {
                // A later match in the same pass overwrites an earlier one: when matchers 1 and 4
                // both hold, the record keeps 4.
                lastQueries_.insert_or_assign(pid, Record{input, matcher});
            }
            matched = true;
        }
        // An input without a match replaces the record too, so GetLastInput gives the latest input
        // and not the latest matching one.
        if (!matched && recordLast_) {
            lastQueries_.insert_or_assign(pid, Record{input, std::nullopt});
        }
        return matched;
    }

    // A predicate that throws (an expression that meets the regex library's limits) counts as
    // no match; the other matchers are still tried.
    bool Holds(const ProcessId& pid, const Input& input, MatcherId id, const Matcher& matcher) const
    {
        try {
            return predicate_(input, matcher);
        } catch (const std::exception& error) {
            LOG_WARNING << name_ << " query from process ID [" << pid << "] could not be tested against matcher ID: "
                        << id << ": " << error.what();
            return false;
        }
    }

    std::string name_;
    Predicate predicate_;
    std::vector<Matcher> matchers_;  // indexed by matcher id, tested in id order
    std::unordered_map<ProcessId, std::unordered_set<MatcherId>> matches_;
    std::unordered_map<ProcessId, Record> lastQueries_;
    bool recordLast_;
    std::shared_mutex lock_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers
