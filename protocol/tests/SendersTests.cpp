/*
 * Checks the server's static senders byte for byte, both the body sent and the line logged, with
 * no server object. A test hands a new fake session to one sender and reads back its single
 * response; where the log matters, the capture is opened before the send. The status names and
 * icon URLs are plain results and need no session.
 */
#include "ServerFixture.h"

#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Morvane::Dravik::Tervalis::Http;
using namespace Morvane::Dravik::Tervalis::Http::Testing;
using Morvane::Dravik::Http::Status;

// Prints the pointer as a stream does, to match the session's address in the log line.
std::string Address(const void* session)
{
    std::ostringstream text;
    text << session;
    return text.str();
}

TEST(Senders, StatusNames)
{
    // 0 has a name of its own, distinct from the text for codes without one. 422 is among the
    // latter although the server sends it, so its log lines read "Unknown Status".
    const std::vector<std::pair<int, std::string>> table{
        {0, "UNKNOWN"},        {200, "OK"},           {204, "OK_NO_CONTENT"},  {400, "BAD_REQUEST"},
        {401, "UNAUTHORIZED"}, {403, "FORBIDDEN"},     {404, "NOT_FOUND"},    {500, "INTERNAL_SERVER_ERROR"},
        {422, "Unknown Status"}, {202, "Unknown Status"}, {503, "Unknown Status"}, {999, "Unknown Status"}};
    for (const auto& [status, text] : table) {
        EXPECT_EQ(Server::StatusName(static_cast<Status>(status)), text) << status;
    }
}

TEST(Senders, SendErrorCodeWritesTheOneMemberWithATabAndNoHeader)
{
    Morvane::Testing::ScopedLogCapture log;
    auto session = NewSession();
    Server::SendErrorCode(session, Status::InternalServerError, 255);
    const Answer answer = OnlyAnswer(*session);
    EXPECT_EQ(answer.status, 500);
    // Fixes the layout that comparing parsed JSON would miss: a tab, spaces on both sides of the
    // colon and no line break at the end.
    EXPECT_EQ(answer.body, "{\n\t\"errorCode\" : 255\n}");
    EXPECT_FALSE(answer.hasHeaders);
    EXPECT_TRUE(log.Contains("Sending HTTP response to " + Address(session.get()) +
                             " Status: INTERNAL_SERVER_ERROR\n{\n\t\"errorCode\" : 255\n}"));
}

// Zero is written out like any other code instead of leaving the body empty.
TEST(Senders, SendErrorCodeZeroIsTheSuccessAnswer)
{
    auto session = NewSession();
    Server::SendErrorCode(session, Status::Ok, 0);
    EXPECT_EQ(OnlyAnswer(*session).body, "{\n\t\"errorCode\" : 0\n}");
}

TEST(Senders, SendStatusHasNoBodyAndItsLineEndsWithTheStatusName)
{
    Morvane::Testing::ScopedLogCapture log;
    auto session = NewSession();
    Server::SendStatus(session, Status::NoContent);
    const Answer answer = OnlyAnswer(*session);
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(answer.hasHeaders);
    EXPECT_TRUE(log.Contains("Sending HTTP response to " + Address(session.get()) + " Status: OK_NO_CONTENT"));
}

TEST(Senders, SendPassesBytesUnchangedAndLogsTheirCountOnly)
{
    Morvane::Testing::ScopedLogCapture log;
    auto session = NewSession();
    // The length is given because the ninth byte is zero; without it the string would end after
    // eight.
    const std::string png("\x89PNG\r\n\x1a\n\0\x01", 10);
    Server::Send(session, Status::Ok, png);
    const Answer answer = OnlyAnswer(*session);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, png);
    EXPECT_FALSE(answer.hasHeaders);
    EXPECT_TRUE(log.Contains("Sending HTTP response to " + Address(session.get()) + " Status: OK\n<10 bytes>"));
    EXPECT_FALSE(log.ContainsSubstring("PNG"));
}

TEST(Senders, SendJsonListsMembersInByteOrderAndEscapesNonAscii)
{
    auto session = NewSession();
    Json::Value value;
    value["zeta"] = 1;
    value["Alpha"] = "Zo\xC3\xA9";
    value["list"] = Json::Value(Json::arrayValue);
    Server::SendJson(session, Status::UnprocessableEntity, value);
    const Answer answer = OnlyAnswer(*session);
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, "{\n\t\"Alpha\" : \"Zo\\u00e9\",\n\t\"list\" : [],\n\t\"zeta\" : 1\n}");
    EXPECT_EQ(answer.json["Alpha"].asString(), "Zo\xC3\xA9");
}

// The path is put into the URL as Base64: the 8 bytes of C:\a.exe give 12 characters ending in one
// "=", the 9 bytes of C:\ab.exe give 12 without padding. The port is used as passed.
TEST(Senders, MakeIconUrlsPointsAtTheLoopbackIconRoute)
{
    EXPECT_EQ(Server::MakeIconUrls("C:\\a.exe", 8080)["32x32"].asString(), "http://127.0.0.1:8080/icons/QzpcYS5leGU=");
    EXPECT_EQ(Server::MakeIconUrls("C:\\ab.exe", 1)["32x32"].asString(), "http://127.0.0.1:1/icons/QzpcYWIuZXhl");
    EXPECT_EQ(Server::MakeIconUrls("C:\\a.exe", 8080).getMemberNames(), std::vector<std::string>{"32x32"});
}

}  // namespace
