#pragma once

#include <string>

namespace Morvane::Dravik::Http::Tests {

// The body of a raw response: what follows the empty line.
inline std::string BodyOf(const std::string& response)
{
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The header block of a raw response, status line included, without the empty line.
inline std::string HeadOf(const std::string& response)
{
    return response.substr(0, response.find("\r\n\r\n") + 2);
}

inline std::string Get(const std::string& target, const std::string& extra = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

}  // namespace Morvane::Dravik::Http::Tests
