/*
 * Cuts a request's target into path, last segment and query value by searching for delimiters;
 * nothing is copied or percent-decoded.
 */
#include "http/Target.h"

namespace Morvane::Dravik::Http {

std::string_view GetPath(const Request& request) noexcept
{
    const std::string_view target = request.target;
    return target.substr(0, target.find_first_of("?#"));
}

std::string_view GetLastPathSegment(const Request& request) noexcept
{
    const std::string_view path = GetPath(request);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> GetQueryParameter(const Request& request, std::string_view name) noexcept
{
    const std::string_view target = request.target;
    const auto question = target.find('?');
    // In "/a#b?c=1" the '#' at 2 precedes the '?' at 4, so that '?' belongs to the fragment.
    // Without a '#', npos is never below question.
    if (question == std::string_view::npos || target.find('#') < question) {
        return std::nullopt;
    }
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));

    std::size_t valueStart = std::string_view::npos;
    const std::size_t nameLength = name.size();
    // The size test comes first so that query[nameLength] stays in range.
    if (query.size() > nameLength && query.substr(0, nameLength) == name && query[nameLength] == '=') {
        valueStart = nameLength + 1;
    } else {
        for (auto amp = query.find('&'); amp != std::string_view::npos; amp = query.find('&', amp + 1)) {
            const std::string_view rest = query.substr(amp + 1);
            if (rest.size() > nameLength && rest.substr(0, nameLength) == name && rest[nameLength] == '=') {
                // For "a=1&limit=5" and "limit", amp is 3 and the value starts at 3 + 1 + 5 + 1 =
                // 10.
                valueStart = amp + 1 + nameLength + 1;
                break;
            }
        }
    }
    if (valueStart == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view value = query.substr(valueStart);
    return value.substr(0, value.find('&'));
}

}  // namespace Morvane::Dravik::Http
