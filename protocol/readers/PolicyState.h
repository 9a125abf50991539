#pragma once

// The state of a policy change as its body names it ("state"): "adding" and "updating" both
// mean Updating, "removing" means Removing. It steers the policy reader and is not kept in the
// request.

#include <cstdint>

namespace Morvane::Dravik::Tervalis::Protocol {

enum class PolicyState : std::uint32_t {
    Updating = 0,
    Removing = 1,
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
