/*
 * Uploads stored events to a local HTTPS server and checks what arrives, what is logged and what
 * remains in the database. The fixture stores two events and creates a certificate authority that
 * signs the server's certificate and whose file the transport trusts. An accepted upload empties
 * the database, while a refused or failed one leaves the events for a later Send.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"
#include "metrics/AnalyticsUploader.h"
#include "metrics/JsonDatabase.h"
#include "metrics/tests/StatisticsTestSupport.h"

namespace {

using Morvane::Dravik::Tervalis::Metrics::AnalyticsTransport;
using Morvane::Dravik::Tervalis::Metrics::AnalyticsUploader;
using Morvane::Dravik::Tervalis::Metrics::JsonDatabase;
using Morvane::Dravik::Tervalis::Metrics::Testing::DataFolder;
using Morvane::Dravik::Tervalis::Metrics::Testing::StatisticsFolder;
using Morvane::Testing::ScriptedAnswer;
using Morvane::Testing::TestServer;

// The number tells events apart in the posted body, where "el" comes before "qt" because keys are
// written sorted.
Json::Value Event(int number)
{
    Json::Value event;
    event["qt"] = number;
    event["el"] = "Self-defense";
    return event;
}

class AnalyticsUploaderTest : public ::testing::Test {
protected:
    AnalyticsUploaderTest()
    {
        database.Write(Event(1));
        database.Write(Event(2));
    }
    std::string Url(const TestServer& receiver) const
    {
        // The name has to be localhost, as the server's certificate is issued for it; the port is
        // read from the running server.
        return "https://localhost:" + std::to_string(receiver.Port()) + "/collect";
    }
    AnalyticsTransport Transport() const { return {ca.CaFile(), std::chrono::seconds(10), std::chrono::seconds(60)}; }

    // Members are built in this order and depend on it: the database writes below the folder, the
    // authority needs its own folder, and the server needs a certificate from the authority. The
    // log capture comes last, so it misses what the database logs when it opens without a file.
    StatisticsFolder folder;
    JsonDatabase database{DataFolder + L"\\Statistics\\analytics.json"};
    Morvane::Testing::TempDir caFolder;
    Morvane::Testing::TestCertificateAuthority ca{caFolder.Path()};
    TestServer server{ca.Localhost()};
    Morvane::Testing::ScopedLogCapture log;
};

TEST_F(AnalyticsUploaderTest, AnAcceptedUploadPostsTheCompactArrayAndClearsTheDatabase)
{
    AnalyticsUploader uploader(Url(server), Transport());
    uploader.Send(database);
    ASSERT_EQ(server.Requests().size(), 1u);
    const auto request = server.Requests()[0];
    const std::string body = R"([{"el":"Self-defense","qt":1},{"el":"Self-defense","qt":2}])";
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/collect");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.serverName, "localhost");
    EXPECT_EQ(database.GetData().size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder.Folder() / "analytics.json"));
    EXPECT_TRUE(log.Contains("Getting analytics from local database for sending to server..."));
    EXPECT_TRUE(log.Contains("Sending 2 analytics entries..."));
    EXPECT_TRUE(log.Contains("Analytics sent: " + body));
    EXPECT_TRUE(log.Contains("Analytics sent and local database entries deleted successfully"));

    // The database is empty now, so this call must log and return without a request; the request
    // count stays at 1.
    uploader.Send(database);
    EXPECT_TRUE(log.Contains("No analytics to send"));
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(AnalyticsUploaderTest, ARefusedUploadKeepsTheEventsAndTheNextSendsThemWithTheNewOnes)
{
    // The script holds one answer, for the first request. The second request gets the server's
    // normal answer, which accepts the upload.
    server.Script({ScriptedAnswer::Respond(500, "boom")});
    AnalyticsUploader uploader(Url(server), Transport());
    uploader.Send(database);
    EXPECT_EQ(database.GetData().size(), 2u);
    EXPECT_TRUE(log.Contains("Analytics were not accepted: HTTP status 500; they are sent again next time"));
    database.Write(Event(3));
    uploader.Send(database);
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1].body,
              R"([{"el":"Self-defense","qt":1},{"el":"Self-defense","qt":2},{"el":"Self-defense","qt":3}])");
    EXPECT_EQ(database.GetData().size(), 0u);
}

TEST_F(AnalyticsUploaderTest, AnUntrustedOrSilentReceiverFailsTheTransferAndKeepsTheEvents)
{
    Morvane::Testing::TempDir otherFolder;
    Morvane::Testing::TestCertificateAuthority other(otherFolder.Path());
    // This certificate comes from an authority the transport does not know, so the TLS handshake
    // fails before a request is made.
    TestServer untrusted(other.Localhost());
    AnalyticsUploader(Url(untrusted), Transport()).Send(database);

    server.Script({ScriptedAnswer::Silence()});
    AnalyticsTransport shortened = Transport();
    // The silent server never answers, so the short timeout ends the transfer after 300 ms and
    // keeps the test quick.
    shortened.transferTimeout = std::chrono::milliseconds(300);
    AnalyticsUploader(Url(server), shortened).Send(database);

    auto failures = 0;
    for (const auto& message : log.Messages()) {
        // Only the start of the message is compared, because the rest is CURL's own text and
        // differs between the two failures.
        failures += message.rfind("Couldn't send analytics via CURL: ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(database.GetData().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(folder.Folder() / "analytics.json"));
}

TEST_F(AnalyticsUploaderTest, WithoutAHandleEachSendOnlyWarns)
{
    // A relative path to the authority file leaves the uploader without a handle. The constructor
    // merely warns, and Send then warns again without touching the server or the events.
    AnalyticsUploader uploader(Url(server), {"relative/ca.pem"});
    EXPECT_TRUE(log.Contains("Couldn't create a CURL handle to start sending analytics"));
    uploader.Send(database);
    EXPECT_TRUE(log.Contains("Missing CURL handle"));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(database.GetData().size(), 2u);
}

}  // namespace
