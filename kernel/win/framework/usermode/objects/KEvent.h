#pragma once

// An unnamed event, not signalled at creation: manual-reset (stays signalled until reset) or
// auto-reset (releases one waiter and returns to non-signalled).

#include "kernel/win/framework/usermode/objects/KSync.h"

namespace Morvane::Kernel {

class KEvent : public KSync {
public:
    explicit KEvent(bool manualReset);

    // Sets the event: 0.
    std::uint32_t Signal() override;
    // Waits without time limit: 0 once signalled.
    std::uint32_t WaitAlertable() override;
};

}  // namespace Morvane::Kernel
