#pragma once

// The user's action as messages name it: "allow process", "terminate process", "restore
// affected files", "completed"; any other value "unknown".

#include "contracts/protocol/types/Enumerations.h"

#include <string_view>

namespace Morvane::Dravik::Tervalis::Protocol {

constexpr std::string_view UserActionName(UserActionType action) noexcept
{
    switch (action) {
    case UserActionType::AllowProcess: return "allow process";
    case UserActionType::TerminateProcess: return "terminate process";
    case UserActionType::RestoreFiles: return "restore affected files";
    case UserActionType::Completed: return "completed";
    }
    return "unknown";
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
