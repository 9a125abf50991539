/*
 * Asks the children in list order and joins their answers with "and"; without children it holds
 * for every process, and each child must be non-null.
 */
#include "cryptomining/rules/conditions/AndCondition.h"

#include <algorithm>
#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Rules {

AndCondition::AndCondition(std::vector<ConditionPtr> children) : children_(std::move(children)) {}

bool AndCondition::IsSatisfied(const ProcessId& pid)
{
    return std::all_of(children_.begin(), children_.end(), [&pid](const ConditionPtr& child) { return child->IsSatisfied(pid); });
}

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
