#pragma once

// Numbers that a management request carries in its target: query parameters and the threat id
// of a path. Both are read as a C "long" of 32 bits in base 10 is read: white space before the
// number is skipped, one sign may lead, the digits are taken and whatever follows them is
// ignored; the value is widened to 64 bits with its sign.
//
//   "/history?limit=20&offset=-3"   ReadQueryInteger(request, "offset")  -3
//   "/history?limit= 12abc"         ReadQueryInteger(request, "limit")   12
//   "/history?limit="               throws std::invalid_argument "invalid stol argument"
//   "/history?limit=3000000000"     throws std::out_of_range "stol argument out of range"
//   "/x/threat/17/restoreStatus"    ParseThreatId(request)               17
//
// Raw query values are not percent-decoded.

#include "http/Request.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Http {

// The number at the start of the text, in -2147483648..2147483647. Throws std::invalid_argument
// "invalid stol argument" when no digit follows the blanks and the sign, std::out_of_range
// "stol argument out of range" outside the range.
std::int64_t ParseLong32(std::string_view text);

// The query parameter's value as a number; nothing when the parameter is absent. Throws as
// ParseLong32.
std::optional<std::int64_t> ReadQueryInteger(const Dravik::Http::Request& request, std::string_view name);

// The number after the last "threat/" of the path, up to the next '/' or the end; nothing for an
// empty path, a path without "threat/" or a path that is just "threat/". Throws as ParseLong32
// (an empty id text too).
std::optional<std::int64_t> ParseThreatId(const Dravik::Http::Request& request);

}  // namespace Morvane::Dravik::Tervalis::Http
