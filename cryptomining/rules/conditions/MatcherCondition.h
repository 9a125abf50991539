/*
 * Turns a process's matcher hits into a rule condition, with one template serving the regex, IPv4,
 * IPv6 and port providers.
 */
#pragma once

// Holds when the process has matched one of the condition's matchers of its provider.

#include "contracts/cryptomining/providers/MatcherProviderInterface.h"
#include "cryptomining/rules/ConditionInterface.h"

#include <utility>
#include <vector>

namespace Morvane::Dravik::CryptominingProtection::Rules {

template <class ProviderInterface>
class MatcherCondition final : public ConditionInterface {
public:
    MatcherCondition(ProviderInterface& provider, std::vector<Providers::MatcherId> ids)
        : provider_(provider), ids_(std::move(ids))
    {
    }

    // No matching is done here: the ids are handed to HasMatch, which ProviderInterface must offer
    // with these arguments.
    bool IsSatisfied(const ProcessId& pid) override { return provider_.HasMatch(pid, ids_); }

private:
    // Held by reference and not owned: the provider must outlive the condition.
    ProviderInterface& provider_;
    std::vector<Providers::MatcherId> ids_;
};

using RegexMatcherCondition = MatcherCondition<Providers::RegexMatcherProviderInterface>;
using IPv4MatcherCondition = MatcherCondition<Providers::IPv4MatcherProviderInterface>;
using IPv6MatcherCondition = MatcherCondition<Providers::IPv6MatcherProviderInterface>;
using PortMatcherCondition = MatcherCondition<Providers::PortMatcherProviderInterface>;

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
