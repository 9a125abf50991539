#include "agent_client/Zub.h"
#include "agent_client/ZubRequest.h"
#include "agent_client/ZubResponse.h"
#include "agent_client/testing/ScopedZubSettings.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

int ErrorCode(zub_error* error)
{
    const int rc = error ? error->rc : 0;
    zub_error_free(error);
    return rc;
}

Headers HeadersOf(const ZubResponse& response)
{
    Headers headers;
    const auto keep = [](const char* name, const char* value, void* headers) {
        static_cast<Headers*>(headers)->emplace_back(name, value);
    };
    EXPECT_EQ(ErrorCode(zub_response_for_each_header(&response, keep, &headers)), 0);
    return headers;
}

TEST(ZubResponse, HeaderWalkSkipsLinesWithoutANameAndAValue)
{
    ZubResponse response;
    response.headers = {
        "HTTP/1.1 200 OK",
        "",
        "Content-Type: application/json",
        "X-One:a",          // one character after the ':': skipped
        "X-Empty:",
        "X-Blank: ",
        "X-Two:ab",         // the character after the ':' is dropped whatever it is
        "X-Spaces:  kept",  // one blank dropped, the second kept
        "Location: http://127.0.0.1:8080/x",
        ":  no name",
        "no colon at all",
    };
    EXPECT_EQ(HeadersOf(response), (Headers{{"Content-Type", "application/json"},
                                            {"X-Two", "b"},
                                            {"X-Spaces", " kept"},
                                            {"Location", "http://127.0.0.1:8080/x"},
                                            {"", " no name"}}));
    EXPECT_EQ(HeadersOf(ZubResponse{}), Headers{});
}

TEST(ZubResponse, StatusTextIsTheReasonOfTheStatusLine)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"HTTP/1.1 401 Unauthorized", "Content-Length: 0"}, "Unauthorized"},
        {{"HTTP/1.0 200 OK"}, "OK"},
        {{"HTTP/1.1 204 "}, ""},
        {{"HTTP/1.1 503 Service Unavailable"}, "Service Unavailable"},
        {{"junk HTTP/1.1 404 Not Found"}, "Not Found"},
        {{"HTTP/1.1 20 Short"}, "HTTP/1.1 20 Short"},
        {{"HTTP/2 200 OK"}, "HTTP/2 200 OK"},
        {{"HTTP/1.1  200 OK"}, "HTTP/1.1  200 OK"},
        {{"HTTP/1.1 200 OK\rtail"}, "OK"},
        {{"not a status line"}, "not a status line"},
        {{"Content-Type: text/plain", "HTTP/1.1 200 OK"}, "Content-Type: text/plain"},
        {{}, ""},
    };
    for (const auto& [headers, status] : cases) {
        ZubResponse response;
        response.headers = headers;
        EXPECT_EQ(response.GetStatusMessage(), status) << (headers.empty() ? "(none)" : headers[0]);
    }
}

// The search by hand gives what the regular expression gives, on short lines of the characters
// that matter.
TEST(ZubResponse, StatusTextAgreesWithTheRegularExpression)
{
    const std::regex status("(HTTP\\/1\\..) (\\d{3}) (.*)", std::regex::ECMAScript);
    const std::string alphabet = "HTP/1. 2034x\r\n";
    const std::vector<std::string> seeds = {"HTTP/1.1 200 OK", "xHTTP/1.x 123 ", "HTTP/1.\n 200 a", "HTTP/1.1 200 a\nb"};
    std::mt19937 random(17104);
    for (int round = 0; round < 20000; ++round) {
        std::string line = seeds[random() % seeds.size()];
        for (int change = random() % 4; change >= 0; --change) {
            const char c = alphabet[random() % alphabet.size()];
            const std::size_t at = random() % (line.size() + 1);
            if (random() % 2 == 0 && at < line.size()) {
                line[at] = c;
            } else {
                line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
            }
        }
        std::smatch match;
        const std::string expected = std::regex_search(line, match, status) ? match[3].str() : line;
        ZubResponse response;
        response.headers = {line};
        ASSERT_EQ(response.GetStatusMessage(), expected) << line;
    }
}

TEST(ZubResponse, StatusMessageEntryFollowsTheBufferRule)
{
    ZubResponse response;
    response.headers = {"HTTP/1.1 401 Unauthorized"};
    char buffer[32];
    std::size_t length = 0;

    std::fill(std::begin(buffer), std::end(buffer), 'x');
    ASSERT_EQ(ErrorCode(zub_response_get_status_message(&response, buffer, 13, &length)), 0);
    EXPECT_EQ(length, 13u);
    EXPECT_STREQ(buffer, "Unauthorized");
    EXPECT_EQ(buffer[13], 'x') << "nothing written past the given size";

    std::fill(std::begin(buffer), std::end(buffer), 'x');
    ASSERT_EQ(ErrorCode(zub_response_get_status_message(&response, buffer, sizeof buffer, &length)), 0);
    EXPECT_EQ(std::string(buffer + 12, buffer + sizeof buffer), std::string(20, '\0')) << "the rest is zero-filled";

    std::fill(std::begin(buffer), std::end(buffer), 'x');
    zub_error* small = zub_response_get_status_message(&response, buffer, 12, &length);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->rc, ZUB_BUFFER_TOO_SMALL);
    EXPECT_STREQ(small->message, "Passed buffer is too small");
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(buffer[0], 'x');
    zub_error_free(small);

    response.headers = {"HTTP/1.1 204 "};
    zub_error* empty = zub_response_get_status_message(&response, buffer, sizeof buffer, &length);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->rc, ZUB_INVALID_ARGUMENT);
    EXPECT_STREQ(empty->message, "status line is empty");
    zub_error_free(empty);

    EXPECT_EQ(ErrorCode(zub_response_get_status_message(nullptr, buffer, 1, &length)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_response_get_status_message(&response, nullptr, 1, &length)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_response_get_status_message(&response, buffer, 1, nullptr)), ZUB_NULL_ARGUMENT);
}

TEST(ZubResponse, CodeAndBodyEntriesHandOutTheRecordsFields)
{
    auto* response = new ZubResponse;
    response->httpCode = 404;
    response->body = std::string("{\"a\":\0}", 7);
    int32_t code = 0;
    EXPECT_EQ(ErrorCode(zub_response_get_http_code(response, &code)), 0);
    EXPECT_EQ(code, 404);
    EXPECT_EQ(ErrorCode(zub_response_get_http_code(response, nullptr)), ZUB_NULL_ARGUMENT);

    struct Seen {
        std::string body;
        void* second = nullptr;
        int calls = 0;
    } seen;
    int second = 0;
    const auto keep = [](const char* body, size_t length, void* first, void* second) {
        auto& seen = *static_cast<Seen*>(first);
        seen.body.assign(body, length);
        seen.second = second;
        ++seen.calls;
    };
    EXPECT_EQ(ErrorCode(zub_response_get_body(response, keep, &seen, &second)), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.body, response->body);
    EXPECT_EQ(seen.second, &second);
    EXPECT_EQ(ErrorCode(zub_response_get_body(nullptr, keep, &seen, &second)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_response_for_each_header(nullptr, nullptr, nullptr)), ZUB_NULL_ARGUMENT);

    EXPECT_EQ(ErrorCode(zub_response_free(response)), 0);
    EXPECT_EQ(ErrorCode(zub_response_free(nullptr)), ZUB_NULL_ARGUMENT);
}

TEST(ZubRequest, IsMadeWithItsMethodPathAndACopyOfTheBody)
{
    const char body[] = {'{', '\0', '}', 'x'};
    ZubRequest* request = nullptr;
    ASSERT_EQ(ErrorCode(zub_request_create("POST", "/idp/token", body, 3, &request)), 0);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->path, "/idp/token");
    EXPECT_EQ(request->body, std::string("{\0}", 3));
    EXPECT_TRUE(request->headers.empty());
    EXPECT_EQ(request->connectCallback, Zub::RetryPolicy{});
    EXPECT_FALSE(request->useNtlm);

    EXPECT_EQ(ErrorCode(zub_request_add_header(request, "X-Unit-Name", "tervalis")), 0);
    EXPECT_EQ(ErrorCode(zub_request_add_header(request, "Expect", "")), 0);
    EXPECT_EQ(request->headers, (std::vector<std::string>{"X-Unit-Name: tervalis", "Expect: "}));

    auto decision = [](const zub_error*, uint64_t, void*) { return false; };
    EXPECT_EQ(ErrorCode(zub_request_set_connect_callback(request, 500, decision, request)), 0);
    EXPECT_EQ(request->connectCallback, (Zub::RetryPolicy{500, decision, request}));
    EXPECT_EQ(ErrorCode(zub_request_free(request)), 0);

    ZubRequest* empty = nullptr;
    ASSERT_EQ(ErrorCode(zub_request_create("GET", "/", nullptr, 0, &empty)), 0);
    EXPECT_EQ(empty->body, "");
    zub_request_free(empty);
}

TEST(ZubRequest, EntriesRefuseNullArguments)
{
    ZubRequest* request = reinterpret_cast<ZubRequest*>(0x1);
    EXPECT_EQ(ErrorCode(zub_request_create(nullptr, "/", nullptr, 0, &request)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_request_create("GET", nullptr, nullptr, 0, &request)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_request_create("GET", "/", nullptr, 0, nullptr)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_request_create("GET", "/", nullptr, 5, &request)), ZUB_NULL_ARGUMENT)
        << "a null body with a length is refused, not read";
    EXPECT_EQ(request, reinterpret_cast<ZubRequest*>(0x1));

    ZubRequest valid;
    EXPECT_EQ(ErrorCode(zub_request_add_header(nullptr, "a", "b")), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_request_add_header(&valid, nullptr, "b")), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_request_add_header(&valid, "a", nullptr)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_request_set_connect_callback(nullptr, 1, nullptr, nullptr)), ZUB_NULL_ARGUMENT);
    EXPECT_EQ(ErrorCode(zub_request_free(nullptr)), ZUB_NULL_ARGUMENT);
    EXPECT_TRUE(valid.headers.empty());
}

TEST(ZubRequest, HeaderTestsCompareNamesWithoutRegardToCase)
{
    struct Case {
        std::string line;
        bool authorization;
        bool expect;
    };
    const Case cases[] = {
        {"Authorization: Bearer pki.abc", true, false},
        {"authorization: Bearer x", true, false},
        {"AUTHORIZATION:x", true, false},
        {"Authorization : x", false, false},
        {"X-Authorization: x", false, false},
        {"Authorization", false, false},
        {"Expect:", false, true},
        {"expect: 100-continue", false, true},
        {"Expected: x", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        ZubRequest request;
        request.headers = {"X-Unit-Name: tervalis", c.line};
        EXPECT_EQ(request.HasAuthorizationHeader(), c.authorization) << c.line;
        EXPECT_EQ(request.HasExpectHeader(), c.expect) << c.line;
    }
    ZubRequest request;
    request.headers = {"X-Forward-Authorization: Basic eDp5"};
    EXPECT_TRUE(request.HasHeaderPrefix("x-forward-authorization:"));
    EXPECT_FALSE(request.HasHeaderPrefix("X-Forward-Authorization: Bearer"));
    EXPECT_FALSE(ZubRequest{}.HasAuthorizationHeader());
}

}  // namespace
