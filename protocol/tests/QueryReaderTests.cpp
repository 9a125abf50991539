/*
 * Runs the number parser and three GET request readers over tables of inputs. A row pairs an input
 * with the values to expect and the exact exception text, which is empty when nothing may be
 * thrown. Thrown turns an exception into its text, so one loop covers good and bad input alike.
 * The texts are compared literally, so rewording an error fails these tests.
 */
#include "protocol/readers/QueryRequestReaders.h"
#include "protocol/readers/TargetNumbers.h"

#include "ReaderFixture.h"

#include <gmock/gmock.h>

#include <array>
#include <optional>
#include <stdexcept>

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Http;
using Morvane::Testing::RequestTo;

namespace {

using Number = std::optional<std::int64_t>;

// The message of what the call throws, or "" when it throws nothing.
template <class Call>
std::string Thrown(Call call)
{
    try {
        call();
    } catch (const std::exception& error) {
        // The text is copied into the result while the exception object is still alive. Exceptions
        // not derived from std::exception are not caught here.
        return error.what();
    }
    return {};
}

TEST(TargetNumbers, NumbersAreReadAsA32BitLongWithTrailingTextIgnored)
{
    struct Case {
        std::string text;
        Number value;
        std::string thrown;
    };
    // Digits are read in base ten up to the first other character, so "0x10" stops at the 'x' and
    // gives 0. The range is that of 32 bits even where long is wider: 2147483647 passes and
    // 2147483648 throws. Percent escapes are not decoded, so "%2D5" has no leading number.
    const std::vector<Case> cases = {
        {"0", 0, ""},
        {"12", 12, ""},
        {"12abc", 12, ""},
        {" \t+7", 7, ""},
        {"-5", -5, ""},
        {"000000000000000000042", 42, ""},
        {"2147483647", 2147483647, ""},
        {"-2147483648", -2147483648LL, ""},
        {"2147483648", std::nullopt, "stol argument out of range"},
        {"-2147483649", std::nullopt, "stol argument out of range"},
        {"3000000000", std::nullopt, "stol argument out of range"},
        {"99999999999999999999999999999", std::nullopt, "stol argument out of range"},
        {"", std::nullopt, "invalid stol argument"},
        {"abc", std::nullopt, "invalid stol argument"},
        {"+-1", std::nullopt, "invalid stol argument"},
        {"- 1", std::nullopt, "invalid stol argument"},
        {"0x10", 0, ""},
        {"%2D5", std::nullopt, "invalid stol argument"},
    };
    for (const auto& [text, value, thrown] : cases) {
        SCOPED_TRACE(text);
        Number read;
        // C++17 lambdas cannot capture a structured binding directly, hence the init-capture of
        // `text`.
        EXPECT_EQ(Thrown([&, &text = text] { read = ParseLong32(text); }), thrown);
        // When ParseLong32 throws, the assignment never happens and `read` stays empty, which is
        // what the throwing rows expect.
        EXPECT_EQ(read, value);
    }
    // The table compares texts alone; these two lines pin the exception types.
    EXPECT_THROW(ParseLong32("x"), std::invalid_argument);
    EXPECT_THROW(ParseLong32("3000000000"), std::out_of_range);
}

class QueryRequestReaders : public Morvane::Testing::ReaderTest {};

// A limit must come with exactly one of offset, before and after; with none of the four the reader
// falls back to limit 10 and offset 0. Negative numbers pass through unchanged.
TEST_F(QueryRequestReaders, HistoryTakesALimitWithOnePositionOrNothing)
{
    struct Case {
        std::string query;
        std::array<Number, 4> values;  // limit, offset, before, after
        std::string thrown;
    };
    // An empty value still counts as given: "?limit=1&offset=" passes the combination check and
    // fails in the number conversion. In "?offset=5#&limit=1" the fragment is cut off first, so
    // the limit is not seen and offset stands alone.
    const std::vector<Case> cases = {
        {"", {10, 0, std::nullopt, std::nullopt}, ""},
        {"?unrelated=1", {10, 0, std::nullopt, std::nullopt}, ""},
        {"?limit=20&before=100", {20, std::nullopt, 100, std::nullopt}, ""},
        {"?after=7&limit=3", {3, std::nullopt, std::nullopt, 7}, ""},
        {"?limit=-5&offset=1", {-5, 1, std::nullopt, std::nullopt}, ""},
        {"?limit=12abc&offset=1", {12, 1, std::nullopt, std::nullopt}, ""},
        {"?limit=20", {}, "Wrong query parameter combination"},
        {"?offset=5", {}, "Wrong query parameter combination"},
        {"?limit=20&offset=0&after=3", {}, "Wrong query parameter combination"},
        {"?limit=abc&offset=1", {}, "invalid stol argument"},
        {"?limit=3000000000&offset=1", {}, "stol argument out of range"},
        {"?limit=1&offset=", {}, "invalid stol argument"},
        {"?offset=5#&limit=1", {}, "Wrong query parameter combination"},
    };
    for (const auto& [query, values, thrown] : cases) {
        SCOPED_TRACE(query);
        std::unique_ptr<Protocol::GetHistoryRequest> request;
        const auto read = [&, &query = query] {
            request = GetHistoryRequestReader().ReadRequest(RequestTo("/history" + query));
        };
        EXPECT_EQ(Thrown(read), thrown);
        // On throwing rows `request` is still null and the row's values are mere placeholders.
        if (thrown.empty()) {
            ASSERT_TRUE(request);
            // The outer parentheses keep the preprocessor from splitting the braced list at its
            // commas.
            EXPECT_EQ((std::array<Number, 4>{request->Limit(), request->Offset(), request->Before(), request->After()}),
                      values);
        }
    }
}

// Unlike the history request, a missing limit stays empty instead of getting a default. 4294967296
// is 2^32, which would become 0 if it were cut to 32 bits, so the test demands an exception.
TEST_F(QueryRequestReaders, GraphsTakeAnOptionalLimit)
{
    EXPECT_EQ(GetGraphsRequestReader().ReadRequest(RequestTo("/graphs"))->Limit(), std::nullopt);
    EXPECT_EQ(GetGraphsRequestReader().ReadRequest(RequestTo("/graphs?limit=5"))->Limit(), 5);
    EXPECT_EQ(GetGraphsRequestReader().ReadRequest(RequestTo("/graphs?limit=-1"))->Limit(), -1);
    EXPECT_EQ(Thrown([] { GetGraphsRequestReader().ReadRequest(RequestTo("/graphs?limit=")); }),
              "invalid stol argument");
    EXPECT_EQ(Thrown([] { GetGraphsRequestReader().ReadRequest(RequestTo("/graphs?limit=4294967296")); }),
              "stol argument out of range");
}

TEST_F(QueryRequestReaders, IconsDecodeEverythingAfterTheIconsSegment)
{
    const std::string base64Error = "attempt to decode a value not in base64 char set";
    struct Case {
        std::string target;
        std::optional<std::wstring> path;
        std::string thrown;
    };
    // Since '/' is a base64 character, the text must not be split at later slashes. Padding may be
    // left out, but '-', '_' and "%3D" are refused. Five characters, as in "QUJDR", leave a last
    // one with six bits, too few for a byte. The "bad conversion" row passes base64 and fails when
    // the bytes become wide characters.
    const std::vector<Case> cases = {
        {"/icons/QzpcYS5leGU=", L"C:\\a.exe", ""},
        {"/icons/QzpcYS5leGU", L"C:\\a.exe", ""},
        {"/icons/QzpcYS5leGU=?size=32#top", L"C:\\a.exe", ""},
        // A '/' of the base64 inside the text and at its end.
        {"/icons/QzpcVXNlcnNcWm/DqVxtaW5lci5leGU=", L"C:\\Users\\Zo\u00e9\\miner.exe", ""},
        {"/icons/QzpcVXNlcnNcWm/DqVxtaW5lci5leGU", L"C:\\Users\\Zo\u00e9\\miner.exe", ""},
        {"/icons/QzpcVGVtcFxhYtC/", L"C:\\Temp\\ab\u043f", ""},
        {"/icons/=", L"", ""},
        {"/icons/", std::nullopt, ""},
        {"/icons/?QQ==", std::nullopt, ""},
        {"/other/QQ==", std::nullopt, ""},
        {"/icons/Qzpc-S5leGU=", std::nullopt, base64Error},
        {"/icons/Qzpc_S5leGU=", std::nullopt, base64Error},
        {"/icons/QzpcY%3D", std::nullopt, base64Error},
        {"/icons/QUJDR", std::nullopt, base64Error},
        {"/icons//w==", std::nullopt, "bad conversion"},
    };
    for (const auto& [target, path, thrown] : cases) {
        SCOPED_TRACE(target);
        std::unique_ptr<Protocol::GetIconRequest> request;
        const auto read = [&, &target = target] { request = GetIconRequestReader().ReadRequest(RequestTo(target)); };
        EXPECT_EQ(Thrown(read), thrown);
        // Keeps two outcomes apart: "/icons/=" yields a request with an empty path, while
        // "/icons/" yields no request and no exception.
        EXPECT_EQ(request ? std::optional(request->Path()) : std::nullopt, path);
    }
}

}  // namespace
