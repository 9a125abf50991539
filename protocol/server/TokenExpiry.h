#pragma once

// When a bearer token stops being in force: the "exp" claim (seconds since 1970 UTC) of a JSON
// Web Token's payload, read without checking the signature, so only for a token the agent core
// has just accepted.
//
//   TokenExpiry("eyJhbGciOi...")   // the time of "exp": 1767225600 -> 2026-01-01 00:00:00 UTC
//   TokenExpiry("opaque")          // nothing: not three parts, or a payload without a number "exp"

#include <chrono>
#include <optional>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Http {

std::optional<std::chrono::system_clock::time_point> TokenExpiry(std::string_view token);

}  // namespace Morvane::Dravik::Tervalis::Http
