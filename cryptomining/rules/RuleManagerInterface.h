#pragma once

#include "cryptomining/rules/ConditionInterface.h"
#include "contracts/cryptomining/rules/RuleMetadata.h"

namespace Morvane::Dravik::CryptominingProtection::Rules {

// The rules by ID, each its metadata and one condition tree.
class RuleManagerInterface {
public:
    virtual ~RuleManagerInterface() = default;
    // False (and the condition dropped) when a rule with the ID exists.
    virtual bool AddRule(const RuleMetadata& metadata, ConditionPtr condition) = 0;
    virtual bool RemoveRule(std::uint32_t id) = 0;
    virtual void ClearRules() = 0;
    // The rule's metadata when its condition holds for the process; null otherwise.
    virtual const RuleMetadata* MatchRule(std::uint32_t id, const ProcessId& pid) = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
