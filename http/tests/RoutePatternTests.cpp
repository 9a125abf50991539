// Route patterns matched by hand give what the regular expression gives.

#include "http/detail/RoutePattern.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Http::Detail {
namespace {

// Runs each pattern against each path and takes std::regex as the judge, so no expected result is
// written by hand: a new pattern or path needs only a new list entry.
TEST(RoutePattern, MatchesWhatItsRegularExpressionMatches)
{
    // "/plain" has no anchors, yet regex_match still demands the whole path. In "[a-c_-]" the last
    // hyphen is literal, so "/y/a_-bz" matches and "/y/dz" does not.
    const std::vector<std::string> patterns{
        "^/statistics$", "^/icons/.+$", "^/api/v2/threat/[0-9]+/affectedFiles$", "^/a.*$", "^/b.c$",
        "^/x/[^/]+$", "^/y/[a-c_-]*z$", "^/a\\.b$", "^/(a|b)$", "^/a+$", "^/a?b$", "^/d/\\d+$", "/plain",
        "^/e/x+?$", "^/g/\\$$",
    };
    // The path with a newline is there because an ECMAScript dot does not match one.
    const std::vector<std::string> paths{
        "/statistics", "/statistics/", "/Statistics", "/icons/", "/icons/QzpcYS5leGU=", "/icons//x",
        "/api/v2/threat/12/affectedFiles", "/api/v2/threat//affectedFiles", "/api/v2/threat/1a/affectedFiles",
        "/api/v2/threat/12/affectedFile", "/api/v2/threat/12/12/affectedFiles", "/a", "/ab/c", "/b-c", "/bc",
        "/x/abc", "/x/a/b", "/x/", "/y/z", "/y/a_-bz", "/y/dz", "/a.b", "/axb", "/b", "/aaa", "/", "/ab",
        "/d/12", "/plain", "/e/xx", "/g/$", "/icons/a\nb",
    };
    for (const auto& pattern : patterns) {
        const RoutePattern route(pattern);
        const std::regex expression(pattern, std::regex::ECMAScript);
        for (const auto& path : paths) {
            EXPECT_EQ(route.Matches(path), std::regex_match(path, expression)) << pattern << " on " << path;
        }
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Http::Detail
