#pragma once

// A management server over recording fakes, and the answer a writer hands the session. The
// server's own collaborators (library server, request handler, service executor, authenticator,
// alerter, clock) are the fixture's members; authentication starts off, the alert interval at 60 s.

#include "protocol/server/Server.h"
#include "protocol/tests/ScriptedRequestHandler.h"

#include "agent_client/testing/RecordingAuthenticator.h"
#include "common/async/testing/ManualExecutor.h"
#include "common/time/testing/ManualClock.h"
#include "http/testing/RecordingServer.h"
#include "protocol/testing/RecordingUserAlerter.h"

#include "common/time/PosixTimeAdjustor.h"
#include "http/testing/FakeServerSession.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "restoration/testing/RecordingFileInfoProvider.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Http::Testing {

// What one writer sent: the status, the body as sent and parsed (null when it is no JSON).
struct Answer {
    std::int32_t status = -1;
    std::string body;
    Json::Value json;
    bool hasHeaders = false;
};

inline Json::Value ParseJson(const std::string& text)
{
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        return Json::Value();
    }
    return value;
}

// The one response sent to the session; fails the test when there is not exactly one.
inline Answer OnlyAnswer(const Morvane::Testing::FakeServerSession& session)
{
    const auto responses = session.Responses();
    EXPECT_EQ(responses.size(), 1u);
    if (responses.size() != 1) {
        return {};
    }
    const auto& response = responses.front();
    return {response.status, response.body, ParseJson(response.body), !response.headers.empty()};
}

inline std::shared_ptr<Morvane::Testing::FakeServerSession> NewSession()
{
    return std::make_shared<Morvane::Testing::FakeServerSession>(Dravik::Http::Request{});
}

class ServerFixture : public ::testing::Test {
protected:
    static constexpr std::uint16_t Port = 8080;

    template <class Response>
    Answer Respond(const Response& response)
    {
        auto session = NewSession();
        server.Respond(session, response);
        return OnlyAnswer(*session);
    }

    std::shared_ptr<Protection::Testing::RecordingProcessInfoCollection> processes =
        std::make_shared<Protection::Testing::RecordingProcessInfoCollection>();
    std::shared_ptr<Metrics::Testing::RecordingStatisticsCollector> statistics =
        std::make_shared<Metrics::Testing::RecordingStatisticsCollector>();
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> fileInfo =
        std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>();
    std::shared_ptr<Common::PosixTimeAdjustor> timeAdjustor = std::make_shared<Common::PosixTimeAdjustor>();
    Async::Testing::ManualExecutor serviceExecutor;
    Morvane::Testing::RecordingAuthenticator authenticator;
    Tervalis::Testing::RecordingUserAlerter alerter;
    Common::Testing::ManualClock clock;
    // Owned by the server; valid while it lives.
    ScriptedRequestHandler* handler = new ScriptedRequestHandler;
    Morvane::Testing::RecordingServer* library = new Morvane::Testing::RecordingServer;
    Server server{Port,
                  serviceExecutor,
                  processes,
                  statistics,
                  fileInfo,
                  std::unique_ptr<Protocol::RequestHandlerInterface>(handler),
                  std::unique_ptr<Dravik::Http::ServerInterface>(library),
                  authenticator,
                  timeAdjustor,
                  alerter,
                  clock,
                  60,
                  false};
};

}  // namespace Morvane::Dravik::Tervalis::Http::Testing
