#pragma once

// The agent core's answer to a request, as the connection fills it.
//
//   response.headers = {"HTTP/1.1 401 Unauthorized", "Content-Type: application/json"};
//   response.GetStatusMessage();      // "Unauthorized"
//   response.ForEachHeader(...);      // ("Content-Type", "application/json"); the status line has no ':'
//
// Header lines are kept in arrival order with their line ends cut, the status line first.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct ZubResponse {
    std::int32_t httpCode = 0;
    std::string body;
    std::vector<std::string> headers;

    // The reason text of the status line: in the first header line, the text after the first
    // match of "HTTP/1.<any character> <three digits> " up to a line break (possibly empty); the
    // whole first line when nothing there matches; empty without header lines.
    std::string GetStatusMessage() const;

    // Calls the visitor with (name, value) of each line that has a ':' followed by at least two
    // characters: the name is the text before the first ':', the value the text from the second
    // character after it (the one character after the ':', normally a blank, is dropped whatever
    // it is). Empty lines, lines without ':' and lines with fewer characters are skipped.
    void ForEachHeader(const std::function<void(const std::string& name, const std::string& value)>& visitor) const;
};
