#pragma once

#include "contracts/cryptomining/providers/ProviderInterface.h"

#include <memory>

namespace Morvane::Dravik::CryptominingProtection::Rules {

using Providers::ProcessId;

// A condition of a rule, asked for one process whether it holds.
class ConditionInterface {
public:
    virtual ~ConditionInterface() = default;
    virtual bool IsSatisfied(const ProcessId& pid) = 0;
};

using ConditionPtr = std::unique_ptr<ConditionInterface>;

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
