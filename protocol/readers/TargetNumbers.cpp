/*
 * Reads signed 32-bit numbers out of a request's query or path. The two readers find the text and
 * pass it to ParseLong32, which does all the digit work. Absent text comes back as nullopt, while
 * text that is present but malformed or too large leaves as an exception.
 */
#include "protocol/readers/TargetNumbers.h"

#include "http/Target.h"

#include <stdexcept>

namespace Morvane::Dravik::Tervalis::Http {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int64_t ParseLong32(std::string_view text)
{
    constexpr std::int64_t largest = 2147483647;
    std::size_t position = 0;
    while (position < text.size() && IsBlank(text[position])) {
        ++position;
    }
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    const std::size_t firstDigit = position;
    std::int64_t magnitude = 0;
    bool outOfRange = false;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        // Once out of range, further digits are skipped over but not added, so a very long number
        // cannot overflow the 64-bit magnitude.
        if (!outOfRange) {
            magnitude = magnitude * 10 + (text[position] - '0');
            // 2147483648 gets through here because it is valid after a minus sign; without one,
            // the check below rejects it.
            outOfRange = magnitude > largest + 1;
        }
    }
    if (position == firstDigit) {
        throw std::invalid_argument("invalid stol argument");
    }
    if (outOfRange || (!negative && magnitude > largest)) {
        throw std::out_of_range("stol argument out of range");
    }
    return negative ? -magnitude : magnitude;
}

std::optional<std::int64_t> ReadQueryInteger(const Dravik::Http::Request& request, std::string_view name)
{
    const auto value = Dravik::Http::GetQueryParameter(request, name);
    if (!value) {
        return std::nullopt;
    }
    return ParseLong32(*value);
}

std::optional<std::int64_t> ParseThreatId(const Dravik::Http::Request& request)
{
    constexpr std::string_view marker = "threat/";
    const std::string_view path = Dravik::Http::GetPath(request);
    const auto found = path.rfind(marker);
    if (path.empty() || found == std::string_view::npos || path == marker) {
        return std::nullopt;
    }
    // A path such as "/x/threat/" gets here with an empty id and so throws. When no '/' follows
    // the id, find gives npos and substr keeps the whole rest.
    std::string_view id = path.substr(found + marker.size());
    return ParseLong32(id.substr(0, id.find('/')));
}

}  // namespace Morvane::Dravik::Tervalis::Http
