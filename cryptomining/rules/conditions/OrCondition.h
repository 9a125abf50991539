#pragma once

#include "cryptomining/rules/ConditionInterface.h"

#include <vector>

namespace Morvane::Dravik::CryptominingProtection::Rules {

// Holds when a child holds; the children after the first that holds are not asked.
class OrCondition final : public ConditionInterface {
public:
    explicit OrCondition(std::vector<ConditionPtr> children);
    bool IsSatisfied(const ProcessId& pid) override;

private:
    std::vector<ConditionPtr> children_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
