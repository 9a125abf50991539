/*
 * Runs CloudWhiteList against a local HTTPS server with a real CurlClient, while a manual clock
 * and a manual timer decide when cached verdicts expire and when a prune runs. The executor that
 * CurlClient uses runs on a thread of the fixture, so a check that needs the server is answered
 * asynchronously and one served from the cache answers inside the call. Tests script the server's
 * replies before asking, then judge the list by three things: the answer, the number of requests
 * the server saw and the log lines. Cached and fresh verdicts can look alike, so the request count
 * or the log tells them apart.
 */
#include "detection/cloud/CloudWhiteList.h"

#include "common/async/Executor.h"
#include "common/async/testing/ManualTimer.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "common/time/testing/ManualClock.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"
#include "protocol/CurlClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::ScriptedAnswer;
using Morvane::Testing::TempDir;
using Morvane::Testing::TestCertificateAuthority;
using Morvane::Testing::TestServer;
using namespace std::chrono_literals;

// 64 hex digits, the 32 bytes of a SHA-256. The upper case matters: the request body and the log
// lines are compared with this very text.
constexpr std::string_view ImageHex = "0A1B2C3D4E5F60718293A4B5C6D7E8F9000102030405060708090A0B0C0D0E0F";
// The one reply shape that counts as found: a single verdict with both numbers the integer 0.
const std::string FoundBody = R"({"verdicts":[{"type":0,"confidence":0}]})";

Common::Sha256Hash ImageHash()
{
    return Common::HashFromHexString<256>(ImageHex);
}

class CloudWhiteListTest : public testing::Test {
protected:
    // The thread starts in the initialiser list, before curl's global setup; no CurlClient exists
    // until a test makes a list.
    CloudWhiteListTest() : ca_(folder_.Path()), runner_([this] { executor_.Run(); })
    {
        curl_global_init(CURL_GLOBAL_ALL);
    }
    // The order matters. The list goes first, while the executor its client uses still runs; Stop
    // then lets Run return so that join can finish, and curl is cleaned up after its last user.
    ~CloudWhiteListTest() override
    {
        list_.reset();
        executor_.Stop();
        runner_.join();
        curl_global_cleanup();
    }

    // A list asking the server (the test CA's localhost server unless told otherwise).
    CloudWhiteList& MakeList(TestServer& server, bool enabled = true, std::uint32_t cacheMs = 60'000,
                             std::uint32_t requestMs = 10'000)
    {
        // Each call starts with an empty cache, since it replaces the whole list. The list owns
        // the timer, but the timer's state stays in the fixture, where tests read it and fire it.
        list_ = std::make_unique<CloudWhiteList>(clock_, std::make_unique<Async::Testing::ManualTimer>(timer_),
                                                 std::make_unique<CurlClient>(executor_, ca_.CaFile()));
        Configure(server, enabled, cacheMs, requestMs);
        return *list_;
    }

    void Configure(TestServer& server, bool enabled, std::uint32_t cacheMs, std::uint32_t requestMs)
    {
        auto settings = std::make_shared<Protection::Cfg::FileProtection>();
        settings->CloudWhiteList.Address = "https://localhost:" + std::to_string(server.Port()) + "/whitelist";
        settings->CloudWhiteList.Enabled = enabled;
        settings->CloudWhiteList.CacheTimeoutIntervalMilliseconds = cacheMs;
        settings->CloudWhiteList.RequestTimeoutIntervalMilliseconds = requestMs;
        list_->Update(nullptr, settings);
    }

    // The answer, waited for on this thread.
    bool Check()
    {
        // The promise serves both paths: a cache hit sets it before CheckProcess returns, a server
        // reply sets it later. The wait has no limit of its own, so a callback that never comes
        // hangs the test.
        std::promise<bool> answer;
        list_->CheckProcess(ImageHash(), [&answer](bool found) { answer.set_value(found); });
        return answer.get_future().get();
    }

    // The answer when it came before CheckProcess returned; empty otherwise.
    std::optional<bool> CheckAtOnce()
    {
        // Meant for checks answered from the cache or by a list that is off. The callback refers
        // to this local, so it must not run after the return.
        std::optional<bool> answer;
        list_->CheckProcess(ImageHash(), [&answer](bool found) { answer = found; });
        return answer;
    }

    std::string CachedLine(bool verdict) const
    {
        return "[Cloud Verdict Cache] Found cached verdict for process <" + std::string(ImageHex) +
               ">: " + (verdict ? "true" : "false");
    }
    std::string AddedLine(bool verdict) const
    {
        return "[Cloud Verdict Cache] Process <" + std::string(ImageHex) + "> added to cache with value: " +
               (verdict ? "true" : "false");
    }

    // Declaration order is construction order: ca_ needs the path of folder_, and runner_ enters
    // executor_ as soon as it is built, so each must follow the member it uses.
    ScopedLogCapture log_;
    TempDir folder_;
    TestCertificateAuthority ca_;
    Common::Testing::ManualClock clock_;
    Async::Testing::ManualTimerState timer_;
    Async::Executor executor_{"cloud"};
    std::thread runner_;
    std::unique_ptr<CloudWhiteList> list_;
};

TEST_F(CloudWhiteListTest, PostsTheHashAsAJsonArrayOfOneString)
{
    TestServer server(ca_.Localhost());
    server.Script({ScriptedAnswer::Respond(200, FoundBody)});
    MakeList(server);

    EXPECT_TRUE(Check());

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/whitelist");
    // The 64 digits with brackets and quotes around them, 68 characters in all.
    EXPECT_EQ(requests[0].body, "[\"" + std::string(ImageHex) + "\"]");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
}

// `found` and `cached` are independent: a reply that parses but does not match is cached as false,
// while a failed request answers false and leaves no entry.
struct ReplyCase {
    const char* name;
    unsigned status;
    std::string body;
    bool found;
    bool cached;
};

TEST_F(CloudWhiteListTest, ReadsTheVerdictOfEachReplyAndCachesOnlyParsedReplies)
{
    // Any JSON that parses gives a cacheable verdict, even with the wrong shape. The match is
    // strict: 0.0 is not the integer 0, and two matching verdicts are not one. Status 404 fails
    // despite a matching body.
    const std::vector<ReplyCase> cases = {
        {"one verdict of type 0 and confidence 0", 200, FoundBody, true, true},
        {"two verdicts", 200, R"({"verdicts":[{"type":0,"confidence":0},{"type":0,"confidence":0}]})", false, true},
        {"an empty array", 200, R"({"verdicts":[]})", false, true},
        {"type 1", 200, R"({"verdicts":[{"type":1,"confidence":0}]})", false, true},
        {"confidence 0.0", 200, R"({"verdicts":[{"type":0,"confidence":0.0}]})", false, true},
        {"confidence missing", 200, R"({"verdicts":[{"type":0}]})", false, true},
        {"no verdicts", 200, R"({"result":[]})", false, true},
        {"verdicts not an array", 200, R"({"verdicts":{"type":0,"confidence":0}})", false, true},
        {"a top-level array", 200, R"([{"type":0,"confidence":0}])", false, true},
        {"a number element", 200, R"({"verdicts":[0]})", false, true},
        {"status 404", 404, FoundBody, false, false},
        {"an empty body", 200, "", false, false},
        {"a body that is not JSON", 200, "{verdicts", false, false},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        log_.Clear();
        TestServer server(ca_.Localhost());
        // The second reply is for rows that are not cached: their first answer is false, so a true
        // from the next check can come only from a new request.
        server.Script({ScriptedAnswer::Respond(row.status, row.body), ScriptedAnswer::Respond(200, FoundBody)});
        MakeList(server);

        EXPECT_EQ(Check(), row.found);
        EXPECT_EQ(log_.Contains(AddedLine(row.found)), row.cached);
        // Expected for the two rows with status 200 and an unreadable body; the 404 row must not
        // log it.
        EXPECT_EQ(log_.Contains("Fail to parse cloud white list response!"),
                  row.status == 200 && !row.cached);

        // The next check within the lifetime: from the cache, or asked again.
        if (row.cached) {
            // A value here proves that the callback ran before CheckProcess returned.
            EXPECT_EQ(CheckAtOnce(), std::optional<bool>(row.found));
            EXPECT_TRUE(log_.Contains(CachedLine(row.found)));
            EXPECT_EQ(server.Requests().size(), 1u);
        } else {
            EXPECT_TRUE(Check());
            EXPECT_EQ(server.Requests().size(), 2u);
        }
    }
}

TEST_F(CloudWhiteListTest, AnExpiredEntryIsNotUsedAndTheNextPruneRemovesIt)
{
    TestServer server(ca_.Localhost());
    server.Script({ScriptedAnswer::Respond(200, FoundBody), ScriptedAnswer::Respond(200, R"({"verdicts":[]})")});
    CloudWhiteList& list = MakeList(server, true, 60'000);
    list.Start();
    EXPECT_TRUE(log_.Contains("[Cloud Verdict Cache] Cache prune started."));
    EXPECT_TRUE(log_.Contains("[Cloud Verdict Cache] Cache prune ended."));
    // The prune interval follows the cache lifetime, and Start has already run one prune on the
    // empty cache.
    EXPECT_EQ(timer_.duration, std::chrono::nanoseconds(60'000ms));

    EXPECT_TRUE(Check());
    // One millisecond short of the 60,000 the entry still counts; at exactly 60,000 it does not.
    clock_.Advance(59'999ms);
    EXPECT_EQ(CheckAtOnce(), std::optional<bool>(true));

    // At its expiry the entry is no longer used, although no prune has removed it yet.
    clock_.Advance(1ms);
    log_.Clear();
    // The second scripted reply has no verdicts, so false shows that the old true was not reused.
    EXPECT_FALSE(Check());
    EXPECT_FALSE(log_.ContainsSubstring("Found cached verdict"));
    EXPECT_EQ(server.Requests().size(), 2u);

    // The new verdict replaced the entry; once it expires the prune removes it.
    clock_.Advance(60'000ms);
    log_.Clear();
    ASSERT_TRUE(timer_.Fire());
    // The whole log is compared, so a single removal line also shows that the second verdict
    // overwrote the first entry.
    EXPECT_EQ(log_.Messages(), (std::vector<std::string>{
                                   "[Cloud Verdict Cache] Cache prune started.",
                                   "[Cloud Verdict Cache] Process <" + std::string(ImageHex) +
                                       "> has expired and is being removed.",
                                   "[Cloud Verdict Cache] Cache prune ended.",
                               }));
    // Armed once by Start and once more by the prune that just fired.
    EXPECT_EQ(timer_.armed, 2);
    EXPECT_TRUE(timer_.Pending());
}

TEST_F(CloudWhiteListTest, APruneKeepsTheEntriesThatHaveNotExpired)
{
    TestServer server(ca_.Localhost());
    server.Script({ScriptedAnswer::Respond(200, FoundBody)});
    CloudWhiteList& list = MakeList(server);
    list.Start();
    EXPECT_TRUE(Check());
    // Half of the default 60,000 ms lifetime, so the prune finds the entry but must leave it.
    clock_.Advance(30'000ms);
    ASSERT_TRUE(timer_.Fire());
    EXPECT_FALSE(log_.ContainsSubstring("has expired"));
    EXPECT_EQ(CheckAtOnce(), std::optional<bool>(true));
}

TEST_F(CloudWhiteListTest, StopEndsThePruning)
{
    TestServer server(ca_.Localhost());
    CloudWhiteList& list = MakeList(server);
    list.Start();
    ASSERT_TRUE(timer_.Pending());
    list.Stop();
    // The list itself still exists here; Stop alone gave up the timer.
    EXPECT_TRUE(timer_.destroyed);
    EXPECT_FALSE(timer_.Pending());
}

TEST_F(CloudWhiteListTest, ADisabledListAnswersFalseAtOnceWithoutARequest)
{
    TestServer server(ca_.Localhost());
    // Built by hand because MakeList applies settings at once, which would skip the state before
    // the first Update.
    list_ = std::make_unique<CloudWhiteList>(clock_, std::make_unique<Async::Testing::ManualTimer>(timer_),
                                             std::make_unique<CurlClient>(executor_, ca_.CaFile()));
    // Before the first settings.
    EXPECT_EQ(CheckAtOnce(), std::optional<bool>(false));

    Configure(server, false, 60'000, 10'000);
    EXPECT_EQ(CheckAtOnce(), std::optional<bool>(false));
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(CloudWhiteListTest, UpdateLogsTheSettingsAndKeepsADefaultRequestTimeout)
{
    TestServer server(ca_.Localhost());
    // A request timeout of 0 is replaced by 3000 ms, as the log line shows; the 250 given below is
    // taken as it is.
    MakeList(server, false, 0, 0);
    const std::string address = "https://localhost:" + std::to_string(server.Port()) + "/whitelist";
    EXPECT_TRUE(log_.Contains("Successfully update cloud white list address='" + address +
                              "' and timeout='3000' milliseconds. Cloud White List is Disabled"));
    Configure(server, true, 1000, 250);
    EXPECT_TRUE(log_.Contains("Successfully update cloud white list address='" + address +
                              "' and timeout='250' milliseconds. Cloud White List is Enabled"));

    // An empty document changes nothing.
    log_.Clear();
    list_->Update(nullptr, nullptr);
    EXPECT_FALSE(log_.ContainsSubstring("Successfully update"));
}

// With a lifetime of 0 an entry has expired the moment it is stored, so the second check asks
// again although the clock has not moved. The prune interval does not follow the lifetime down to
// 0 but stays at one second.
TEST_F(CloudWhiteListTest, ALifetimeOfZeroCachesNothingUsableAndPrunesOncePerSecond)
{
    TestServer server(ca_.Localhost());
    server.Script({ScriptedAnswer::Respond(200, FoundBody), ScriptedAnswer::Respond(200, FoundBody)});
    CloudWhiteList& list = MakeList(server, true, 0);
    list.Start();
    EXPECT_EQ(timer_.duration, std::chrono::nanoseconds(1s));
    EXPECT_TRUE(Check());
    EXPECT_TRUE(Check());
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(CloudWhiteListTest, ACacheHitCallbackMayUpdateTheList)
{
    TestServer server(ca_.Localhost());
    server.Script({ScriptedAnswer::Respond(200, FoundBody)});
    MakeList(server);
    EXPECT_TRUE(Check());
    bool answered = false;
    // The hit calls back from inside CheckProcess, and Configure re-enters the list through
    // Update. A list that held a non-recursive lock during the callback would hang here.
    list_->CheckProcess(ImageHash(), [&](bool found) {
        answered = found;
        Configure(server, false, 60'000, 10'000);
    });
    EXPECT_TRUE(answered);
}

TEST_F(CloudWhiteListTest, AServerThatNeverAnswersGivesFalseAfterTheRequestTimeOut)
{
    TestServer server(ca_.Localhost());
    server.Script({ScriptedAnswer::Silence()});
    // The 300 ms pass in real time, as the manual clock does not drive curl; the default of 10,000
    // would make the test slow.
    MakeList(server, true, 60'000, 300);
    EXPECT_FALSE(Check());
    EXPECT_FALSE(log_.ContainsSubstring("added to cache"));
}

TEST_F(CloudWhiteListTest, AServerTheCaDidNotSignGivesNotFoundAndNothingCached)
{
    TestServer server(ca_.SelfSigned());
    server.Script({ScriptedAnswer::Respond(200, FoundBody)});
    MakeList(server);
    EXPECT_FALSE(Check());
    EXPECT_FALSE(log_.ContainsSubstring("added to cache"));
    EXPECT_FALSE(Check());
    EXPECT_FALSE(log_.ContainsSubstring("Found cached verdict"));
    // The client trusts just the test CA, so the TLS handshake fails and the scripted matching
    // reply is never asked for. The second check shows that this false was not remembered.
    EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Http
