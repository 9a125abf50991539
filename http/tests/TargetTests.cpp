/*
 * Checks how a request's target is cut into path, last segment and query parameter, how methods
 * are written as text, and how header names compare. Everything works on values built in memory,
 * with no server or connection.
 */
#include "http/Target.h"

#include <gtest/gtest.h>

namespace Morvane::Dravik::Http {
namespace {

Request WithTarget(std::string target)
{
    Request request;
    request.target = std::move(target);
    return request;
}

TEST(Method, TextsAreTheLibrarysOwnWithDeleteAsDel)
{
    // Values outside the enumeration, such as 9 and -1, must give "unknown" as well.
    EXPECT_EQ(ToString(Method::Delete), "DEL");
    EXPECT_EQ(ToString(Method::Get), "GET");
    EXPECT_EQ(ToString(Method::Post), "POST");
    EXPECT_EQ(ToString(Method::Put), "PUT");
    EXPECT_EQ(ToString(Method::Unknown), "unknown");
    EXPECT_EQ(ToString(static_cast<Method>(9)), "unknown");
    EXPECT_EQ(ToString(static_cast<Method>(-1)), "unknown");
}

TEST(Target, PathAndLastSegmentStopAtTheQueryOrFragment)
{
    // Whichever of ? and # comes first ends the path. The last segment is taken from the path
    // alone, so the slash in "/x/y?z=/w" does not count, and a path ending in a slash has an empty
    // one.
    const struct {
        const char* target;
        const char* path;
        const char* last;
    } cases[] = {
        {"/a?b#c", "/a", "a"},
        {"/a#b?c", "/a", "a"},
        {"", "", ""},
        {"/statistics?x=1#top", "/statistics", "statistics"},
        {"/threat/17", "/threat/17", "17"},
        {"/threat/", "/threat/", ""},
        {"abc", "abc", "abc"},
        {"/x/y?z=/w", "/x/y", "y"},
    };
    for (const auto& item : cases) {
        const Request request = WithTarget(item.target);
        EXPECT_EQ(GetPath(request), item.path) << item.target;
        EXPECT_EQ(GetLastPathSegment(request), item.last) << item.target;
    }
}

TEST(Target, QueryParameterIsTheFirstRawValueOfExactlyThatName)
{
    // "limit=" is present with an empty value, while "limit" without = counts as absent. In
    // "a=limit=3&limit=4" the first part belongs to a, so the result is 4. Values stay undecoded:
    // %20 and + come back as sent.
    const struct {
        const char* target;
        std::optional<std::string_view> limit;
    } cases[] = {
        {"/h?limit=5&offset=2", "5"},
        {"/h?offset=2&limit=", ""},
        {"/h?xlimit=5", std::nullopt},
        {"/h?a=1&limit=5#frag", "5"},
        {"/h#x?limit=5", std::nullopt},
        {"/h?limit=a%20b", "a%20b"},
        {"/h?Limit=5", std::nullopt},
        {"/h?limit=1&limit=2", "1"},
        {"/h?limit", std::nullopt},
        {"/h?a=limit=3&limit=4", "4"},
        {"/h", std::nullopt},
        {"/h?limit=x+y", "x+y"},
    };
    for (const auto& item : cases) {
        const Request request = WithTarget(item.target);
        EXPECT_EQ(GetQueryParameter(request, "limit"), item.limit) << item.target;
    }
}

TEST(Headers, NamesCompareWithoutCaseAndTheFirstSpellingIsKept)
{
    Headers headers;
    headers.emplace("Authorization", "Bearer a");
    // emplace does not replace an entry whose key compares equal, so both the first spelling and
    // the first value stay.
    headers.emplace("authorization", "Bearer b");
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.begin()->first, "Authorization");
    EXPECT_EQ(headers.at("AUTHORIZATION"), "Bearer a");
}

}  // namespace
}  // namespace Morvane::Dravik::Http
