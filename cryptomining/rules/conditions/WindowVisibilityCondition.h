/*
 * Compares what the provider says about a process's windows with a wanted state, so one class
 * serves rules for shown and for hidden processes.
 */
#pragma once

#include "cryptomining/providers/WindowVisibilityProviderInterface.h"
#include "cryptomining/rules/ConditionInterface.h"

namespace Morvane::Dravik::CryptominingProtection::Rules {

// Holds when the process's window visibility is the expected one.
class WindowVisibilityCondition final : public ConditionInterface {
public:
    WindowVisibilityCondition(Providers::WindowVisibilityProviderInterface& provider, bool visible)
        : provider_(provider), visible_(visible)
    {
    }

    bool IsSatisfied(const ProcessId& pid) override { return provider_.IsVisible(pid) == visible_; }

private:
    // Not owned; the provider must outlive the condition.
    Providers::WindowVisibilityProviderInterface& provider_;
    bool visible_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
