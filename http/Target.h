#pragma once

// Taking a request's target apart. The texts are views into the request's target and stay
// valid while the request does.
//
//   target "/statistics?x=1#top": GetPath "/statistics"
//   target "/threat/17":          GetLastPathSegment "17"
//   target "/h?offset=2&limit=":  GetQueryParameter(request, "limit") an empty text (present)
//   target "/h?xlimit=5":         GetQueryParameter(request, "limit") nothing

#include "http/Request.h"

#include <optional>
#include <string_view>

namespace Morvane::Dravik::Http {

// The target up to the first '?' or '#'.
std::string_view GetPath(const Request& request) noexcept;

// The path after its last '/', or the whole path when it has none; empty for a path ending in '/'.
std::string_view GetLastPathSegment(const Request& request) noexcept;

// The raw (undecoded) value of the first parameter with exactly this name in the query, the
// text after the first '?' up to a following '#'. Nothing when there is no query (no '?', or a
// '#' before it) or no "name=" at the start of the query or after an '&'.
std::optional<std::string_view> GetQueryParameter(const Request& request, std::string_view name) noexcept;

}  // namespace Morvane::Dravik::Http
