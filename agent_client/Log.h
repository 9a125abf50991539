#pragma once

// The library's log function for its own C++ code: the same as zub_log of Zub.h.
//
//   Zub::Log(ZUB_LOG_ERR, "can't parse json '" + body + "': " + reason);   // "level=err; message=can't ..."
//
// Lines that carry a token, a password, a client secret, a private key or the body of an answer
// that holds one show it through Morvane::Dravik::Logging::Redacted (common/logging/Redacted.h).

#include "agent_client/Zub.h"

#include <cstdint>
#include <string_view>

namespace Zub {

void Log(std::int32_t level, std::string_view text) noexcept;

}  // namespace Zub
