/*
 * Asks the children in list order and joins their answers with "or"; without children it holds for
 * no process, and each child must be non-null.
 */
#include "cryptomining/rules/conditions/OrCondition.h"

#include <algorithm>
#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Rules {

OrCondition::OrCondition(std::vector<ConditionPtr> children) : children_(std::move(children)) {}

bool OrCondition::IsSatisfied(const ProcessId& pid)
{
    return std::any_of(children_.begin(), children_.end(), [&pid](const ConditionPtr& child) { return child->IsSatisfied(pid); });
}

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
