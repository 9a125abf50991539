#include "agent_client/ZubResponse.h"

namespace {

bool IsLineBreak(char character)
{
    return character == '\n' || character == '\r';
}

bool IsDigit(char character)
{
    return character >= '0' && character <= '9';
}

// The reason text when a status line "HTTP/1.x NNN reason" begins at `at`.
bool MatchStatusAt(std::string_view line, std::size_t at, std::string& reason)
{
    constexpr std::string_view Version = "HTTP/1.";
    // "HTTP/1." + one character that is no line break + " " + three digits + " "
    constexpr std::size_t ReasonOffset = Version.size() + 1 + 1 + 3 + 1;
    if (line.size() - at < ReasonOffset || line.substr(at, Version.size()) != Version) {
        return false;
    }
    const std::string_view rest = line.substr(at + Version.size());
    if (IsLineBreak(rest[0]) || rest[1] != ' ' || !IsDigit(rest[2]) || !IsDigit(rest[3]) || !IsDigit(rest[4]) ||
        rest[5] != ' ') {
        return false;
    }
    const std::string_view tail = line.substr(at + ReasonOffset);
    std::size_t end = 0;
    while (end < tail.size() && !IsLineBreak(tail[end])) {
        ++end;
    }
    reason = tail.substr(0, end);
    return true;
}

}  // namespace

// Searched by hand, with the leftmost-match and greedy-tail meaning of the regular expression
// "(HTTP\/1\..) (\d{3}) (.*)" (ECMAScript: '.' is no line break), because std::regex recurses
// once per character of ".*" and a long line from the network would exhaust the stack.
std::string ZubResponse::GetStatusMessage() const
{
    if (headers.empty()) {
        return {};
    }
    const std::string_view line = headers.front();
    std::string reason;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (MatchStatusAt(line, at, reason)) {
            return reason;
        }
    }
    return headers.front();
}

void ZubResponse::ForEachHeader(const std::function<void(const std::string& name, const std::string& value)>& visitor) const
{
    for (const std::string& line : headers) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || line.size() - colon - 1 < 2) {
            continue;
        }
        visitor(line.substr(0, colon), line.substr(colon + 2));
    }
}
