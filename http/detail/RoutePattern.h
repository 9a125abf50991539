#pragma once

// A route's pattern (an ECMAScript regular expression that must match the whole path), matched
// at a cost that no path can make large: the server tries the routes of a request's method one
// after another on its one I/O thread, for every request, before any check of the request.
//
//   RoutePattern("^/statistics$").Matches("/statistics")                        // compared as text
//   RoutePattern("^/icons/.+$").Matches("/icons/QzpcYS5leGU=")                  // true, by hand
//   RoutePattern("^/threat/[0-9]+/files$").Matches("/threat/" + 8000 digits + "/files")
//                                                                 // true, in one pass, no regex
//   RoutePattern("^/a/(b|c)$")                                    // any other: std::regex, once
//                                                                 // the literal prefix matched
//
// Three shapes are matched without the regular expression, giving what it would: a literal path;
// a literal prefix, one repeated atom ('.', a character, an escaped character or a bracket class
// of characters and ranges, followed by '+' or '*') and a literal suffix; and nothing else. Any
// other pattern is matched by std::regex, only for a path that starts with the pattern's literal
// prefix. A pattern that is no valid regular expression throws std::regex_error.

#include <bitset>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Http::Detail {

class RoutePattern {
public:
    explicit RoutePattern(const std::string& pattern);

    bool Matches(std::string_view path) const;

private:
    // One atom repeated: the characters it takes ('.': any but a line end), by their byte.
    struct Repeated {
        std::bitset<256> takes;
        bool atLeastOne = false;

        bool Takes(char c) const { return takes[static_cast<unsigned char>(c)]; }
    };

    std::regex expression_;
    // What every path the pattern matches starts with.
    std::string prefix_;
    // The whole path, for a literal pattern.
    std::optional<std::string> literal_;
    // The repeated atom and the suffix after it, for a pattern of that shape.
    std::optional<Repeated> repeated_;
    std::string suffix_;
};

}  // namespace Morvane::Dravik::Http::Detail
