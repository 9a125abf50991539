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
inline std::string_view GetPath(const Request& request) noexcept
{
    const std::string_view target = request.target;
    return target.substr(0, target.find_first_of("?#"));
}

// The path after its last '/', or the whole path when it has none; empty for a path ending in '/'.
inline std::string_view GetLastPathSegment(const Request& request) noexcept
{
    const std::string_view path = GetPath(request);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The raw (undecoded) value of the first parameter with exactly this name in the query, the
// text after the first '?' up to a following '#'. Nothing when there is no query (no '?', or a
// '#' before it) or no "name=" at the start of the query or after an '&'.
inline std::optional<std::string_view> GetQueryParameter(const Request& request, std::string_view name) noexcept
{
    const std::string_view target = request.target;
    const auto question = target.find('?');
    if (question == std::string_view::npos || target.find('#') < question) {
        return std::nullopt;
    }
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));

    const auto startsWithName = [&](std::string_view text) {
        return text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '=';
    };
    std::size_t parameter = std::string_view::npos;
    if (startsWithName(query)) {
        parameter = 0;
    } else {
        for (auto amp = query.find('&'); amp != std::string_view::npos; amp = query.find('&', amp + 1)) {
            if (startsWithName(query.substr(amp + 1))) {
                parameter = amp + 1;
                break;
            }
        }
    }
    if (parameter == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view value = query.substr(parameter + name.size() + 1);
    return value.substr(0, value.find('&'));
}

}  // namespace Morvane::Dravik::Http
