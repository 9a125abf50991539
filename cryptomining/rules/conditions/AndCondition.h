#pragma once

#include "cryptomining/rules/ConditionInterface.h"

#include <vector>

namespace Morvane::Dravik::CryptominingProtection::Rules {

// Holds when no child fails; the children after the first failing one are not asked.
class AndCondition final : public ConditionInterface {
public:
    explicit AndCondition(std::vector<ConditionPtr> children);
    bool IsSatisfied(const ProcessId& pid) override;

private:
    std::vector<ConditionPtr> children_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
