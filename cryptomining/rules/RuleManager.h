#pragma once

// The rule manager: a hash map of rules by ID, used from one thread only.

#include "cryptomining/rules/RuleManagerInterface.h"

#include <unordered_map>

namespace Morvane::Dravik::CryptominingProtection::Rules {

class RuleManager final : public RuleManagerInterface {
public:
    bool AddRule(const RuleMetadata& metadata, ConditionPtr condition) override;
    bool RemoveRule(std::uint32_t id) override;
    void ClearRules() override;
    const RuleMetadata* MatchRule(std::uint32_t id, const ProcessId& pid) override;

private:
    struct Entry {
        RuleMetadata Metadata;
        ConditionPtr Condition;
    };
    std::unordered_map<std::uint32_t, Entry> rules_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
