/*
 * Tests an AlertClient against a local test server, with the clock, resend timer, authenticator
 * and environment replaced by doubles. The client works on an executor that the fixture runs on a
 * thread of its own, while the test body sends alerts, scripts answers and fires resend passes by
 * hand. Results are read from two places: the requests the server recorded and the captured log
 * lines. Because delivery is asynchronous, a test waits for a request or a log line, or runs an
 * empty function on the executor, before it checks what depends on it.
 */
#include "protocol/alerts/AlertClient.h"

#include "agent_client/testing/RecordingAuthenticator.h"
#include "common/async/Executor.h"
#include "common/async/testing/ManualTimer.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/time/testing/ManualClock.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/Tervalis.h"
#include "http/Client.h"
#include "http/testing/TestServer.h"
#include "protocol/tests/ServerFixture.h"
#include "restoration/testing/RecordingEnvironmentInfoProvider.h"
#include "common/logging/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

using Morvane::Testing::RecordedRequest;
using Morvane::Testing::ScriptedAnswer;
using Testing::ParseJson;
namespace Severity = Logging::Severity;

const std::string FixtureFolder = MORVANE_PROTOCOL_FIXTURE_DIR "/alerts/";

// Waits, within a generous safety limit, until the condition holds.
bool Eventually(const std::function<bool()>& condition)
{
    // The steady clock keeps the limit free of changes to the wall clock. The full 30 s pass only
    // when the condition never holds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An authenticator whose endpoint look-up throws while `failing` is set.
class FailingEndpointAuthenticator : public Morvane::Testing::RecordingAuthenticator {
public:
    // Throws before the base class is reached, so a failed look-up leaves no entry in Calls().
    std::optional<std::pair<std::string, std::int32_t>> GetQuentaEndpoint() override
    {
        if (failing) {
            throw std::runtime_error("agent core is gone");
        }
        return RecordingAuthenticator::GetQuentaEndpoint();
    }
    std::atomic<bool> failing{true};
};

// Both paths turn up in the documents the client posts, so changing them means changing the
// fixture files and the expected process names too.
ProcessInfo InterpretedProcess(std::wstring script = L"C:\\Jobs\\wipe.py")
{
    ProcessInfo process;
    process.internalId = Protection::InternalProcessId(7);
    process.imagePath = L"C:\\Python\\python.exe";
    process.parsedCommandLine = ParsedCommandLine{L"C:\\Python\\python.exe", std::move(script), {}, {}};
    process.running = true;
    return process;
}

// T has to be a process alert that can be built from an id alone. With the interpreter flag set
// and a dot in the default script, its document names the script as well as the image.
template <class T>
std::unique_ptr<T> ProcessAlertOf(std::uint64_t id, ProcessInfo process = InterpretedProcess())
{
    auto alert = std::make_unique<T>(id);
    alert->processInfo = std::move(process);
    // Read back from the alert, since `process` has been moved from by now.
    alert->imageInfo.Path = alert->processInfo.imagePath;
    alert->imageInfo.CompanyName = L"Python Software Foundation";
    alert->interpreter = true;
    alert->canBeBlackListed = true;
    return alert;
}

std::unique_ptr<Alert> Failure(std::uint64_t id)
{
    return std::make_unique<FailureToApplyServicePolicyAlert>(id);
}

// Its sending depends on the backup alert setting, so a test that expects it to arrive has to call
// Update with SelfDefense(true) first.
std::unique_ptr<Alert> Archive(std::uint64_t id)
{
    auto alert = ProcessAlertOf<MorvaneArchiveFileAccessedAlert>(id);
    alert->filePath = L"D:\\Backups\\machine.tib";
    alert->threatId = 4;
    return alert;
}

// std::nullopt stands for a document that leaves the setting out, as distinct from an explicit
// false.
std::shared_ptr<Protection::Cfg::SelfDefense> SelfDefense(std::optional<bool> backupAlerts)
{
    auto document = std::make_shared<Protection::Cfg::SelfDefense>();
    document->BackupAlertEnabled = backupAlerts;
    return document;
}

class AlertClientTest : public ::testing::Test {
protected:
    AlertClientTest()
    {
        environment.planId = std::wstring(L"plan-7");
        runner = std::thread([this] { executor.Run(); });
    }
    ~AlertClientTest() override
    {
        // The loop is stopped and its thread joined before the client goes, so nothing can run on
        // the executor while the client is being destroyed.
        executor.Stop();
        runner.join();
        client.reset();
    }

    // Builds the client and arms its resend timer. The interval of 60 s delays nothing, as passes
    // are fired by hand; `limit` bounds the resend queue.
    void Make(std::uint16_t port, bool authenticationRequired = false, std::size_t limit = 1000,
              const std::string& address = "127.0.0.1")
    {
        Cfg::AlertClient settings;
        settings.Address = address;
        settings.Port = port;
        settings.Target = "/api/alerts";
        settings.TimeOutSeconds = 10;
        settings.SendIntervalSeconds = 60;
        client = std::make_unique<AlertClient>(settings, clock, std::make_unique<Dravik::Http::Client>(executor),
                                               executor, *authenticator, std::make_unique<Async::Testing::ManualTimer>(resend),
                                               environment, authenticationRequired, limit);
        client->ScheduleResend();
        // An empty function serves as a barrier: once it has run, what ScheduleResend put on the
        // executor before it has run too, so tests find the timer armed.
        OnExecutor([] {});
    }
    // The type of the first argument picks the overload: Make(true) and Make(false, 2) come here,
    // Make(closedPort) with a std::uint16_t goes to the one above. A lone int such as Make(9)
    // would be ambiguous.
    void Make(bool authenticationRequired = false, std::size_t limit = 1000)
    {
        Make(server.Port(), authenticationRequired, limit);
    }

    // Runs the function on the client executor and waits for it.
    void OnExecutor(std::function<void()> function)
    {
        // Capturing by reference works because this function does not return before the lambda has
        // run. Called on the executor's own thread, it would wait for itself for ever.
        std::promise<void> done;
        executor.Post([&] {
            function();
            done.set_value();
        });
        done.get_future().wait();
    }
    // One resend pass, as the timer runs it.
    void ResendPass()
    {
        // ASSERT_TRUE leaves only the lambda, so a failed Fire marks the test as failed but the
        // test body goes on.
        OnExecutor([this] { ASSERT_TRUE(resend.Fire()); });
    }
    // Counts messages, not occurrences. The closing bracket in a text such as "alert id[1]" keeps
    // it from matching id 10.
    std::size_t Count(const std::string& text) const
    {
        std::size_t count = 0;
        for (const auto& message : log.Messages()) {
            count += message.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }
    // Earlier lines stay in the log, so waiting for a repeated message takes a count of 2.
    bool WaitForLine(const std::string& text, std::size_t count = 1)
    {
        return Eventually([&] { return Count(text) >= count; });
    }
    // `count` starts at 1: Request(3) waits for three requests and returns the third. If they do
    // not come, the test fails and an empty request is returned, so nothing is read past the end.
    RecordedRequest Request(std::size_t count)
    {
        EXPECT_TRUE(server.WaitForRequests(count));
        const auto requests = server.Requests();
        return requests.size() >= count ? requests[count - 1] : RecordedRequest{};
    }
    static std::string Type(const RecordedRequest& request) { return ParseJson(request.body)["type"].asString(); }

    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::ScopedLogCapture log;
    Morvane::Testing::TestServer server;
    Common::Testing::ManualClock clock;
    // The class throws by default, so the fixture switches that off; a test that needs the failure
    // switches it on again.
    std::unique_ptr<FailingEndpointAuthenticator> authenticator = [] {
        auto made = std::make_unique<FailingEndpointAuthenticator>();
        made->failing = false;
        return made;
    }();
    Tervalis::Testing::RecordingEnvironmentInfoProvider environment;
    // Tied to the ManualTimer given to the client: through it a test sees whether the timer is
    // armed and for how long, and fires it.
    Async::Testing::ManualTimerState resend;
    Async::Executor executor{"client"};
    std::thread runner;
    std::unique_ptr<AlertClient> client;
};

TEST_F(AlertClientTest, EachKindIsPostedAsItsDocument)
{
    Make();
    // Without this the archive alert would be held back and the wait for the fifth request would
    // fail.
    client->Update(nullptr, SelfDefense(true));

    auto blackList = std::make_unique<UnsupportedBlackListPathAlert>(2);
    blackList->path = "C:\\Tools\\*.exe";
    auto recovery = std::make_unique<InvalidNetworkRecoveryPathAlert>(3);
    recovery->path = "\\\\server\\restored";
    auto mbr = ProcessAlertOf<MBRAccessedAlert>(4);
    mbr->filePath = L"\\Device\\Harddisk0\\DR0";
    mbr->scsi = true;
    auto miner = ProcessAlertOf<SuspectedCryptominerAlert>(6);
    miner->threatId = 5;
    miner->block = true;
    miner->ruleName = L"Stratum pool";
    auto suspicious = ProcessAlertOf<SuspiciousProcessAlert>(7);
    suspicious->threatId = 6;
    suspicious->recover = true;
    suspicious->injection = true;
    suspicious->suspended = true;
    suspicious->detectionCount = 3;
    suspicious->suspectedReason = Detection::HeuristicType::Encryption;
    suspicious->monitoredReason = Protection::MonitoredReason::CertificateInBlackList;
    suspicious->affectedFiles = {L"C:\\Data\\a.docx", L"C:\\Data\\b.xlsx"};
    auto connection = std::make_unique<SuspiciousConnectionAlert>(8);
    connection->hostName = L"laptop-3";
    connection->accountName = L"OFFICE\\anna";
    connection->detectionCount = 2;
    connection->suspectedReason = Detection::HeuristicType::Mime;

    // The names are those of the fixture files, and the ids 1 to 8 follow the order of the list.
    std::vector<std::pair<std::string, std::unique_ptr<Alert>>> cases;
    cases.emplace_back("FailureToApplyServicePolicyAlert", Failure(1));
    cases.emplace_back("UnsupportedBlackListPathAlert", std::move(blackList));
    cases.emplace_back("InvalidNetworkRecoveryPathAlert", std::move(recovery));
    cases.emplace_back("MBRAccessedAlert", std::move(mbr));
    cases.emplace_back("MorvaneArchiveFileAccessedAlert", Archive(5));
    cases.emplace_back("SuspectedCryptominerAlert", std::move(miner));
    cases.emplace_back("SuspiciousProcessAlert", std::move(suspicious));
    cases.emplace_back("SuspiciousConnectionAlert", std::move(connection));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        client->Send(std::move(cases[i].second));
        const RecordedRequest request = Request(i + 1);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/alerts");
        EXPECT_EQ(request.Header("Authorization"), std::nullopt);
        const Json::Value expected = ParseJson(Morvane::Testing::ReadFileText(FixtureFolder + cases[i].first + ".json"));
        ASSERT_TRUE(expected.isObject()) << "fixture of " << cases[i].first;
        EXPECT_EQ(ParseJson(request.body), expected) << request.body;
    }
    // Members in byte order of their names, tab-indented; "filePath" beside "type".
    const std::string archive = server.Requests()[4].body;
    // The parsed comparison above ignores the order of members, so the raw text is searched. A
    // newline and a single tab before the name match only members of the outermost object; nested
    // ones have at least two tabs.
    const auto context = archive.find("\n\t\"context\"");
    const auto details = archive.find("\n\t\"details\"");
    const auto filePath = archive.find("\n\t\"filePath\"");
    const auto type = archive.find("\n\t\"type\"");
    // npos is the greatest value, so a missing "context", "details" or "filePath" breaks the chain
    // by itself; a missing "type" would pass as the last link and needs its own check.
    EXPECT_TRUE(context < details && details < filePath && filePath < type && type != std::string::npos) << archive;
    EXPECT_TRUE(WaitForLine("Successfully sent alert id[8]"));
    EXPECT_EQ(log.SeverityOf("Sending alert body: \n" + archive), Severity::Debug);
}

TEST_F(AlertClientTest, ContextAndMachineMembersFollowTheEnvironment)
{
    environment.instanceId = boost::none;
    environment.machineId = boost::none;
    environment.hostName = boost::none;
    environment.planId = boost::none;
    Make();
    client->Send(Failure(1));
    const Json::Value document = ParseJson(Request(1).body);
    Json::Value context;
    context["resourceId"] = "0";
    EXPECT_EQ(document["context"], context);
    // On a const Json::Value, operator[] gives null for a missing member, so this holds whether
    // "details" is absent or null.
    EXPECT_EQ(document["details"], Json::Value(Json::nullValue)) << "no machine members without a host name or plan";
}

TEST_F(AlertClientTest, TheScriptOfAnInterpretedProcessNeedsTheInterpreterFlagAndADot)
{
    struct Case {
        const char* name;
        bool interpreter;
        std::wstring script;
        const char* processName;
        int withinInterpreter;
    };
    // The second case separates the two results: withinInterpreter follows the flag alone and
    // stays 1, while the script is put before the bracketed image path only if it also has a dot.
    const std::vector<Case> cases = {
        {"script with a dot", true, L"C:\\Jobs\\wipe.py", "C:\\Jobs\\wipe.py(C:\\Python\\python.exe)", 1},
        {"script without a dot", true, L"C:\\Jobs\\wipe", "C:\\Python\\python.exe", 1},
        {"not an interpreter", false, L"C:\\Jobs\\wipe.py", "C:\\Python\\python.exe", 0},
    };
    Make();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto alert = ProcessAlertOf<SuspiciousProcessAlert>(i + 1, InterpretedProcess(cases[i].script));
        alert->interpreter = cases[i].interpreter;
        client->Send(std::move(alert));
        const Json::Value details = ParseJson(Request(i + 1).body)["details"];
        EXPECT_EQ(details["processName"].asString(), cases[i].processName);
        EXPECT_EQ(details["withinInterpreter"].asInt(), cases[i].withinInterpreter);
        EXPECT_FALSE(details.isMember("scriptName"));
    }
}

TEST_F(AlertClientTest, BackupArchiveAlertsGoOnlyWhileBackupAlertsAreEnabled)
{
    Make();
    client->Send(Archive(1));   // no self-defense settings yet
    client->Update(nullptr, SelfDefense(std::nullopt));
    client->Send(Archive(2));
    client->Update(nullptr, SelfDefense(false));
    client->Send(Archive(3));
    client->Send(Failure(4));
    // Alerts held back give nothing to wait for, so a failure alert is sent after them: its type
    // on the first request shows that none of the three went out before it.
    EXPECT_EQ(Type(Request(1)), "TervalisServiceFailureToApplyPolicy");

    client->Update(SelfDefense(false), SelfDefense(true));
    client->Send(Archive(5));
    EXPECT_EQ(Type(Request(2)), "TervalisDetectedMorvaneArchiveFileAccessed");
    client->Update(SelfDefense(true), nullptr);
    client->Send(Archive(6));
    client->Send(Failure(7));
    EXPECT_EQ(Type(Request(3)), "TervalisServiceFailureToApplyPolicy");
    // Alerts held back are dropped, not kept until the setting is turned on: only alerts 4, 5 and
    // 7 reach the server.
    EXPECT_EQ(server.Requests().size(), 3u);
}

struct StatusCase {
    unsigned status;
    enum { Success, Rejected, Failed } outcome;
};

TEST_F(AlertClientTest, AnswersAreSuccessRejectionsOrFailuresThatAreSentAgainAtEveryPass)
{
    // Only 200 is a success; 202 and 204 are failures like the 5xx answers. Of the 4xx answers
    // here, 408 and 429 keep the alert for the next pass, while the other five end it.
    const std::vector<StatusCase> cases = {
        {200, StatusCase::Success}, {400, StatusCase::Rejected}, {404, StatusCase::Rejected},
        {409, StatusCase::Rejected}, {413, StatusCase::Rejected}, {422, StatusCase::Rejected},
        {500, StatusCase::Failed},  {503, StatusCase::Failed},   {408, StatusCase::Failed},
        {429, StatusCase::Failed},  {202, StatusCase::Failed},   {204, StatusCase::Failed},
    };
    Make();
    std::size_t requests = 0;
    std::uint64_t id = 0;
    for (const StatusCase& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        ++id;
        const std::string ids = "alert id[" + std::to_string(id) + "]";
        // An HTTP 204 answer carries no body.
        const std::string body = c.status == 204 ? "" : "answer " + std::to_string(c.status);
        // Two answers cover the first sending and the first pass. On the second pass a failed
        // alert meets the server's unscripted answer, which the test expects to be a success.
        server.Script({ScriptedAnswer::Respond(c.status, body), ScriptedAnswer::Respond(c.status, body)});
        client->Send(Failure(id));
        Request(++requests);
        switch (c.outcome) {
        case StatusCase::Success:
            ASSERT_TRUE(WaitForLine("Successfully sent " + ids));
            EXPECT_EQ(log.SeverityOf("Successfully sent " + ids), Severity::Info);
            break;
        case StatusCase::Rejected:
            ASSERT_TRUE(WaitForLine("Sending " + ids + " is rejected. Error code: " + std::to_string(c.status) +
                                    ". Response: " + body));
            break;
        case StatusCase::Failed:
            ASSERT_TRUE(WaitForLine("Sending " + ids + " failed. Error code: " + std::to_string(c.status) +
                                    ". Response: " + body));
            // Sent again at each pass while the receiver fails it, then no more.
            ResendPass();
            Request(++requests);
            // The line from the first sending is still in the log, hence 2.
            ASSERT_TRUE(WaitForLine("Sending " + ids + " failed.", 2));
            ResendPass();
            Request(++requests);
            ASSERT_TRUE(WaitForLine("Successfully sent " + ids));
            break;
        }
        const std::size_t bodies = Count("Sending alert body: ");
        ResendPass();
        EXPECT_EQ(Count("Sending alert body: "), bodies) << "nothing left to send again";
    }
    // Six alerts are sent once and the six failing ones three times: 6 + 18 = 24 requests.
    EXPECT_EQ(server.Requests().size(), requests);
}

TEST_F(AlertClientTest, AnUnauthorizedAnswerDropsTheTokenAndQueuesTheAlert)
{
    authenticator->SetAccessToken(std::string("token-1"));
    Make(true);
    server.Script({ScriptedAnswer::Respond(401, "expired")});
    client->Send(Failure(1));
    EXPECT_EQ(Request(1).Header("Authorization"), "Bearer token-1");
    ASSERT_TRUE(WaitForLine("Sending alert id[1] failed. Error code: 401. Response: expired"));
    authenticator->SetAccessToken(std::string("token-2"));
    ResendPass();
    EXPECT_EQ(Request(2).Header("Authorization"), "Bearer token-2");
    ASSERT_TRUE(WaitForLine("Successfully sent alert id[1]"));
    // Each sending asks for the token and the endpoint afresh; the reset stands between the two
    // because only the first was answered with 401.
    EXPECT_EQ(authenticator->Calls(), (std::vector<std::string>{"GetAccessToken", "GetQuentaEndpoint", "ResetAccessToken",
                                                                "GetAccessToken", "GetQuentaEndpoint"}));
    // The prefix common to both tokens finds either of them in a message.
    for (const auto& message : log.Messages()) {
        EXPECT_EQ(message.find("token-"), std::string::npos) << message;
    }
}

TEST_F(AlertClientTest, TheBearerTokenGoesOnlyWhileAuthenticationIsRequired)
{
    authenticator->SetAccessToken(std::string("token-1"));
    Make(false);
    client->Send(Failure(1));
    EXPECT_EQ(Request(1).Header("Authorization"), std::nullopt);
    client->SetAuthenticationRequired(true);
    client->Send(Failure(2));
    EXPECT_EQ(Request(2).Header("Authorization"), "Bearer token-1");
    // Having no token does not hold the alert back: it goes without the header, and a warning is
    // logged.
    authenticator->SetAccessToken(std::nullopt);
    client->Send(Failure(3));
    EXPECT_EQ(Request(3).Header("Authorization"), std::nullopt) << "sent without a token when none is to be had";
    EXPECT_EQ(log.SeverityOf("Failed to get authorization token: Quenta is not connected"), Severity::Warning);
    client->SetAuthenticationRequired(false);
    client->Send(Failure(4));
    EXPECT_EQ(Request(4).Header("Authorization"), std::nullopt);
    for (const auto& message : log.Messages()) {
        EXPECT_EQ(message.find("token-1"), std::string::npos) << message;
    }
}

TEST_F(AlertClientTest, TheAgentCoresEndpointIsPreferredToTheSettings)
{
    authenticator->SetEndpoint({{"127.0.0.1", server.Port()}});
    // The settings name an address reserved for documentation, so the request can arrive only if
    // the authenticator's endpoint replaces both address and port.
    Make(9, false, 1000, "192.0.2.1");
    client->Send(Failure(1));
    EXPECT_EQ(Type(Request(1)), "TervalisServiceFailureToApplyPolicy");
}

TEST_F(AlertClientTest, AnAlertWithoutAResponseIsKeptAndSentOnceTheReceiverIsBack)
{
    // The server lives only inside the block, which leaves a port that was just in use and has no
    // listener any more.
    std::uint16_t closedPort = 0;
    {
        Morvane::Testing::TestServer gone;
        closedPort = gone.Port();
    }
    Make(closedPort);
    client->Send(Failure(1));
    ASSERT_TRUE(WaitForLine("No response received from alert[1]."));
    EXPECT_EQ(log.SeverityOf("No response received from alert[1]."), Severity::Warning);
    ResendPass();
    ASSERT_TRUE(WaitForLine("No response received from alert[1].", 2)) << "sent again at the pass";
}

TEST_F(AlertClientTest, AnAlertWhoseConnectionWasResetGoesAgainAtTheNextPass)
{
    server.Script({ScriptedAnswer::Drop(), ScriptedAnswer::Respond(200, "")});
    Make();
    client->Send(Failure(2));
    ASSERT_TRUE(WaitForLine("No response received from alert[2]."));
    ResendPass();
    ASSERT_TRUE(WaitForLine("Successfully sent alert id[2]"));
    // The dropped request was recorded as well, so the count is two.
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(AlertClientTest, IntervalAndTimeOutOfZeroAreTakenAsTheShortestAndTheDefault)
{
    // Built without Make, which would fill in the interval and the time-out; left unset they are
    // 0, as the warnings checked below show.
    Cfg::AlertClient settings;
    settings.Address = "127.0.0.1";
    settings.Port = server.Port();
    settings.Target = "/api/alerts";
    client = std::make_unique<AlertClient>(settings, clock, std::make_unique<Dravik::Http::Client>(executor), executor,
                                           *authenticator, std::make_unique<Async::Testing::ManualTimer>(resend),
                                           environment, false);
    EXPECT_EQ(log.SeverityOf("SendIntervalSeconds of 0 taken as 1 s"), Severity::Warning);
    EXPECT_EQ(log.SeverityOf("TimeOutSeconds of 0 taken as 30 s"), Severity::Warning);
    client->ScheduleResend();
    OnExecutor([] {});
    EXPECT_EQ(resend.duration, std::chrono::seconds(1));
    client->Send(Failure(1));
    ASSERT_TRUE(WaitForLine("Successfully sent alert id[1]"));
}

TEST_F(AlertClientTest, SendReturnsWhileTheTokenLookUpIsHeld)
{
    authenticator->SetAccessToken(std::string("token-1"));
    Make(true);
    authenticator->HoldCalls();
    client->Send(Failure(1));   // returns although the look-up blocks
    // If Send made the look-up itself, the test would hang before this line, since the release
    // comes only later.
    ASSERT_TRUE(Eventually([&] { return authenticator->HeldCalls() == 1; }));
    EXPECT_TRUE(server.Requests().empty());
    authenticator->ReleaseCalls();
    EXPECT_EQ(Request(1).Header("Authorization"), "Bearer token-1");
}

TEST_F(AlertClientTest, AFailedEndpointLookUpQueuesTheAlertAndTheQueueDropsTheOldestBeyondItsBound)
{
    authenticator->failing = true;
    Make(false, 2);
    // With a bound of 2 the queue goes from [1] to [1, 2]; alert 3 then pushes out the oldest and
    // leaves [2, 3]. The exception of the look-up must stay inside the client.
    EXPECT_NO_THROW(client->Send(Failure(1)));
    client->Send(Failure(2));
    client->Send(Failure(3));
    OnExecutor([] {});
    EXPECT_EQ(log.SeverityOf("Sending alert id[1] failed: agent core is gone"), Severity::Warning);
    EXPECT_EQ(log.SeverityOf("Resend queue holds 2 alerts; dropping the oldest, alert id[1]."), Severity::Warning);

    authenticator->failing = false;
    ResendPass();
    // The queue is sent oldest first, so the test takes the success of alert 3 as the sign that
    // alert 2 is through.
    ASSERT_TRUE(WaitForLine("Successfully sent alert id[3]"));
    EXPECT_TRUE(log.Contains("Successfully sent alert id[2]"));
    EXPECT_FALSE(log.ContainsSubstring("Successfully sent alert id[1]"));
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(AlertClientTest, WithoutAResendTimerNothingIsSentAgain)
{
    Cfg::AlertClient settings;
    settings.Address = "127.0.0.1";
    settings.Port = server.Port();
    // The null timer stands for one that could not be created: the client can still be built, and
    // ScheduleResend warns instead of arming anything. As a local, `bare` is gone before the
    // fixture stops the executor.
    AlertClient bare(settings, clock, std::make_unique<Dravik::Http::Client>(executor), executor, *authenticator,
                     nullptr, environment, false);
    bare.ScheduleResend();
    EXPECT_EQ(log.SeverityOf("No timer could be created; Alert client won't schedule resend of alerts."),
              Severity::Warning);
}

TEST_F(AlertClientTest, CancelResendEndsThePassesAndKeepsThemEnded)
{
    Make();
    ASSERT_TRUE(resend.Pending());
    OnExecutor([this] { client->CancelResend(); });
    EXPECT_FALSE(resend.Pending());
    // Cancelling is final, so this must arm nothing. The barrier after it lets work put on the
    // executor finish before the timer is checked.
    client->ScheduleResend();
    OnExecutor([] {});
    EXPECT_FALSE(resend.Pending());
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Http
