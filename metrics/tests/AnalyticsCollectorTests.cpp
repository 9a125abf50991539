/*
 * These tests drive an AnalyticsCollector through its public calls and check which events end up
 * in an in-memory JSON array, what gets logged and when an upload happens. The fixture builds the
 * collector on test doubles, so posted work runs only when a test calls RunPending, the clock
 * moves only when a test sets it, and the timer goes off only on Fire. A typical test applies
 * settings, registers events, runs the executor and then compares one field of every stored event.
 * Two tests replace a double with something real: one uploads to a local HTTPS server, the other
 * runs the collector on a live thread.
 */
#include "metrics/AnalyticsCollector.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "common/async/testing/ManualExecutor.h"
#include "common/async/testing/ManualTimer.h"
#include "common/crypto/testing/RecordingHashCalculator.h"
#include "common/identity/ProcessInfo.h"
#include "common/testing/LogCapture.h"
#include "common/testing/TempDir.h"
#include "http/testing/TestCertificateAuthority.h"
#include "http/testing/TestServer.h"
#include "common/time/testing/ManualPosixTime.h"
#include "metrics/tests/StatisticsTestSupport.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "restoration/testing/RecordingEnvironmentInfoProvider.h"
#include "restoration/testing/RecordingFileInfoProvider.h"

namespace {

using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Metrics;
using Morvane::Dravik::Common::InternalTag;
using Morvane::Dravik::Common::ProcessID;
using CryptominerRules = Morvane::Dravik::CryptominingProtection::Rules::Cfg::CryptominerRules;

// The analytics array in memory only.
class MemoryDatabase final : public JsonDatabaseInterface {
public:
    // Holds only a reference to the caller's array, so a test can still read, seed and empty the
    // contents after the collector has taken ownership of the database. The array must outlive
    // this object.
    explicit MemoryDatabase(Json::Value& data) : data_(data) {}
    void Write(Json::Value value) override { data_.append(std::move(value)); }
    const Json::Value& GetData() const override { return data_; }
    // Assigns an empty array, not a null value, so the contents keep the type that the fixture
    // starts with.
    void Clear() override { data_ = Json::Value(Json::arrayValue); }

private:
    Json::Value& data_;
};

// Sets only the id and the image path and leaves the other fields at their defaults. The tests
// vary the two separately, for instance a new id with an old path, to show which of them a rule
// depends on.
ProcessInfo Process(std::uint64_t id, std::wstring image)
{
    ProcessInfo info;
    info.internalId = ProcessID<InternalTag>(id);
    info.imagePath = std::move(image);
    return info;
}

// Filled by position in the tests: {std::nullopt, false, true} leaves the service settings alone,
// turns cryptomining off and file protection on, and leaves self-defense at false.
struct Switches {
    // A bare std::nullopt empties the outer optional, while std::optional<bool>(std::nullopt)
    // fills the outer one with an empty inner one. The two spellings therefore select different
    // cases in Apply.
    std::optional<std::optional<bool>> send;  // absent: no Update; inner absent: no SendTelemetry
    bool cryptomining = false;
    bool fileProtection = false;
    bool selfDefense = false;
};

class AnalyticsCollectorTest : public ::testing::Test {
protected:
    // This default collector has a manual timer, a cache of one path and an endpoint with a CA
    // file that does not exist. An upload attempted with it fails, so stored events stay where
    // they are.
    AnalyticsCollectorTest()
    {
        time.Set(boost::posix_time::milliseconds(1'700'000'000'000));
        // The timer object moves into the collector, but its state lives in the fixture's timer
        // member, where the tests can still fire it and read its counters.
        auto timerPtr = std::make_unique<Morvane::Dravik::Async::Testing::ManualTimer>(timer);
        collector = std::make_unique<AnalyticsCollector>(
            executor, time, std::make_unique<MemoryDatabase>(data), fileInfo, hashes, signatures, std::move(timerPtr),
            processes, environment, std::chrono::minutes(5), "http://127.0.0.1:1/analytics",
            [](const std::wstring&) -> std::optional<std::uint64_t> { return 10; }, 1,
            AnalyticsTransport{"/nonexistent/ca.pem"});
    }

    // Pushes all three collection switches on every call, so a switch left out of the argument is
    // turned off even if an earlier call had turned it on. The service settings differ: with send
    // absent, whatever was applied before stays in force.
    void Apply(const Switches& switches)
    {
        if (switches.send) {
            auto settings = std::make_shared<Cfg::Tervalis>();
            // Removes only the outer optional. The value assigned may itself be empty, which
            // stands for a configuration without SendTelemetry.
            settings->Metrics.SendTelemetry = *switches.send;
            collector->Update(nullptr, settings);
        }
        auto rules = std::make_shared<CryptominerRules>();
        rules->CollectTelemetry = switches.cryptomining;
        collector->Update(nullptr, rules);
        auto fileProtection = std::make_shared<Protection::Cfg::FileProtection>();
        fileProtection->CollectTelemetry = switches.fileProtection;
        collector->Update(nullptr, fileProtection);
        auto selfDefense = std::make_shared<Protection::Cfg::SelfDefense>();
        selfDefense->CollectTelemetry = switches.selfDefense;
        collector->Update(nullptr, selfDefense);
    }

    // A fresh collector without timer on the given executor, over an emptied database.
    void Remake(Morvane::Dravik::Async::ExecutorInterface& on, std::size_t cacheCapacity)
    {
        data = Json::Value(Json::arrayValue);
        // Destroys the old collector before the new one is built. With the assignment below alone,
        // both would exist for a moment over the same array and doubles.
        collector = nullptr;
        collector = std::make_unique<AnalyticsCollector>(
            on, time, std::make_unique<MemoryDatabase>(data), fileInfo, hashes, signatures, nullptr, processes,
            environment, std::chrono::minutes(5), "http://127.0.0.1:1/analytics",
            [](const std::wstring&) -> std::optional<std::uint64_t> { return 10; }, cacheCapacity,
            AnalyticsTransport{"/nonexistent/ca.pem"});
    }

    // Returns one entry per stored event, in storage order, with "-" where the key is missing, so
    // comparing the result also checks the number of events. asString turns numbers into text too,
    // so expectations are written as strings whatever the JSON type. The stored values must be
    // JSON objects.
    std::vector<std::string> Stored(const char* key) const
    {
        std::vector<std::string> values;
        for (const auto& object : data) {
            values.push_back(object.isMember(key) ? object[key].asString() : "-");
        }
        return values;
    }

    // Declared before collector, and so destroyed after it, because the collector's database
    // refers to this array.
    Json::Value data{Json::arrayValue};
    Morvane::Dravik::Async::Testing::ManualExecutor executor;
    Morvane::Dravik::Common::Testing::ManualPosixTime time;
    // The fixture keeps a share of this double and the two below, so tests can install hooks and
    // read recorded calls while the collector uses them.
    std::shared_ptr<Morvane::Dravik::Tervalis::Testing::RecordingFileInfoProvider> fileInfo =
        std::make_shared<Morvane::Dravik::Tervalis::Testing::RecordingFileInfoProvider>();
    std::shared_ptr<Morvane::Dravik::Common::Testing::RecordingHashCalculator> hashes =
        std::make_shared<Morvane::Dravik::Common::Testing::RecordingHashCalculator>();
    std::shared_ptr<Protection::Testing::RecordingSignatureVerifier> signatures =
        std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
    Protection::Testing::RecordingProcessInfoCollection processes;
    Morvane::Dravik::Tervalis::Testing::RecordingEnvironmentInfoProvider environment;
    Morvane::Dravik::Async::Testing::ManualTimerState timer;
    // Declared last so that it is destroyed first, while the array and the doubles handed to it
    // still exist.
    std::unique_ptr<AnalyticsCollector> collector;
};

TEST_F(AnalyticsCollectorTest, TheSwitchesDecideWhetherTheDatabaseIsSentClearedOrKept)
{
    struct Case {
        const char* name;
        Switches switches;
        const char* message;
        bool kept;
    };
    // The order matters, because all cases run on the same collector and service settings persist
    // between them. The case without settings works only as the first one. In the second, sending
    // off wins over three enabled collection switches and empties the database.
    const Case cases[] = {
        {"no service settings yet", {}, "Skipping sending of analytics.", true},
        {"sending off", {std::optional<bool>(false), true, true, true}, "Not sending analytics.", false},
        {"collection all off", {std::optional<bool>(true)}, "Skipping sending of analytics.", true},
        {"SendTelemetry absent turns sending on", {std::optional<bool>(std::nullopt), false, true},
         "Getting analytics from local database for sending to server...", true},
        {"cryptomining alone attempts the upload", {std::optional<bool>(true), true},
         "Getting analytics from local database for sending to server...", true},
        {"self-defense alone attempts the upload", {std::optional<bool>(true), false, false, true},
         "Getting analytics from local database for sending to server...", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case, since the same message is expected in more than one case and an
        // earlier one must not satisfy a later check.
        Morvane::Testing::ScopedLogCapture log;
        data = Json::Value(Json::arrayValue);
        // Any value will do here, since only the array's size is checked afterwards.
        data.append(Json::Value("stored"));
        Apply(c.switches);
        collector->Start();
        executor.RunPending();
        EXPECT_TRUE(log.Contains(c.message));
        // In the cases that attempt an upload the entry is still there because the upload fails,
        // not because sending was skipped.
        EXPECT_EQ(data.size(), c.kept ? 1u : 0u);
    }
    Morvane::Testing::ScopedLogCapture log;
    // The default is reported while the settings are applied, so neither Start nor the executor is
    // needed here.
    Apply({std::optional<bool>(std::nullopt)});
    EXPECT_TRUE(log.Contains("No SendTelemetry setting found in config, defaulting to 'true'"));
}

TEST_F(AnalyticsCollectorTest, EachCollectionSwitchGatesItsOwnEventsAndRealTimeEventsPassAlways)
{
    struct Case {
        const char* name;
        Switches switches;
        std::vector<std::string> stored;  // "el" of the stored events
    };
    // The first "Real-time protection" in each list comes from RegisterRealTimeEvent, which no
    // switch blocks. The second, in the file protection case, is the suspicious process sent under
    // alert 7.
    const Case cases[] = {
        {"all off", {}, {"Real-time protection"}},
        {"file protection", {std::nullopt, false, true}, {"Real-time protection", "Real-time protection"}},
        {"cryptomining", {std::nullopt, true}, {"Real-time protection", "Cryptomining Protection", "Cryptomining Protection"}},
        {"self-defense", {std::nullopt, false, false, true}, {"Real-time protection", "Self-defense"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data = Json::Value(Json::arrayValue);
        collector = nullptr;
        // Each case needs a new collector, because the image paths repeat from case to case and
        // the old one would remember them as reported. The capacity of 100 keeps eviction out of
        // this test.
        collector = std::make_unique<AnalyticsCollector>(
            executor, time, std::make_unique<MemoryDatabase>(data), fileInfo, hashes, signatures, nullptr, processes,
            environment, std::chrono::minutes(5), "http://127.0.0.1:1/analytics",
            [](const std::wstring&) -> std::optional<std::uint64_t> { return 10; }, 100,
            AnalyticsTransport{"/nonexistent/ca.pem"});
        Apply(c.switches);
        // The five events use five different images, so none is dropped as already reported and
        // only the switches decide what is stored.
        collector->RegisterRealTimeEvent(Process(1, L"C:\\a.exe"), 1, 100, {L"C:\\f.txt"});
        collector->RegisterSuspiciousProcess(7, Process(2, L"C:\\b.exe"), 1, {}, 100);
        collector->RegisterSendRealTimeEvent(7);
        collector->RegisterCryptominingProtectionEvent(Process(3, L"C:\\c.exe"), {});
        collector->RegisterSuspectedCryptominer(8, Process(4, L"C:\\d.exe"), {});
        collector->SendCryptominingProtectionEvent(8);
        collector->RegisterProcessAccess(Process(5, L"C:\\e.exe"), false);
        executor.RunPending();
        EXPECT_EQ(Stored("el"), c.stored);
    }
}

TEST_F(AnalyticsCollectorTest, PendingEventsTakeActionsAndRestoreResultsAndWaitWhileTheirImageIsReported)
{
    struct Case {
        const char* name;
        std::optional<std::int32_t> action;
        std::optional<bool> restored;
        bool reportedBefore;
        std::vector<std::string> userAction;  // "cd181" of the stored events
        std::vector<std::string> restore;     // "cd189"
    };
    // Action 1 is stored as "1", action 0 as "2", and any other or no action leaves "cd181" out.
    // For "cd189", no restore gives "0", a successful one "1" and a failed one "2".
    const Case cases[] = {
        {"terminated", 1, std::nullopt, false, {"1"}, {"0"}},
        {"allowed", 0, true, false, {"2"}, {"1"}},
        {"other answer", 2, false, false, {"-"}, {"2"}},
        {"no answer", std::nullopt, std::nullopt, false, {"-"}, {"0"}},
        {"image already reported", 1, std::nullopt, true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data = Json::Value(Json::arrayValue);
        collector = nullptr;
        collector = std::make_unique<AnalyticsCollector>(
            executor, time, std::make_unique<MemoryDatabase>(data), fileInfo, hashes, signatures, nullptr, processes,
            environment, std::chrono::minutes(5), "http://127.0.0.1:1/analytics",
            [](const std::wstring&) -> std::optional<std::uint64_t> { return 10; }, 100,
            AnalyticsTransport{"/nonexistent/ca.pem"});
        Apply({std::nullopt, false, true});
        if (c.reportedBefore) {
            // Puts the image of the later alert into the collector's memory of reported paths,
            // under another process id, so that the alert's own event is dropped at its send.
            collector->RegisterRealTimeEvent(Process(9, L"C:\\b.exe"), 1, 100, {});
        }
        collector->RegisterSuspiciousProcess(7, Process(1, L"C:\\old.exe"), 1, {}, 100);
        // Reuses alert 7, so this event replaces the one for old.exe. The "dp" check below would
        // show the old path if the first registration had survived.
        collector->RegisterSuspiciousProcess(7, Process(2, L"C:\\b.exe"), 1, {}, 100);
        if (c.action) {
            collector->RegisterSuspiciousProcessAction(7, *c.action);
        }
        if (c.restored) {
            // A restore is matched by process id, not by alert id, so it has to name process 2,
            // the one from the second registration.
            collector->RegisterFileRestore(ProcessID<InternalTag>(2), *c.restored);
        }
        collector->RegisterSendRealTimeEvent(7);
        executor.RunPending();
        if (c.reportedBefore) {
            // Removes the event stored by the preparatory report, which came first, so the checks
            // see only what alert 7 produced.
            data.removeIndex(0, nullptr);
        }
        EXPECT_EQ(Stored("cd181"), c.userAction);
        EXPECT_EQ(Stored("cd189"), c.restore);
        // The expected length comes from the user action list, so the already reported case
        // expects no paths at all.
        EXPECT_EQ(Stored("dp"), std::vector<std::string>(c.userAction.size(), "C:\\b.exe"));
    }
    Morvane::Testing::ScopedLogCapture log;
    collector->RegisterSuspiciousProcessAction(99, 1);
    collector->RegisterFileRestore(ProcessID<InternalTag>(99), true);
    collector->RegisterSendRealTimeEvent(99);
    executor.RunPending();
    EXPECT_TRUE(log.Contains("Real-time events analytics (RegisterSuspiciousProcessAction): No matching id found in "
                             "memory: 99"));
    EXPECT_TRUE(log.Contains("Real-time events analytics (RegisterFileRestore): No matching process ID found in "
                             "memory: 99 (internal)"));
    EXPECT_TRUE(log.Contains("Real-time events analytics (RegisterSendRealTimeEvent): No matching alert ID found "
                             "in memory: 99"));
}

TEST_F(AnalyticsCollectorTest, EventsThatWillNotBeSentAreReleasedAndHashNothing)
{
    // With all collection off, both the self-defense report and the send of alert 7 must end
    // without a digest. Alert 7 is used again further down to see whether it was let go.
    Apply({std::nullopt, false, false, false});
    collector->RegisterProcessAccess(Process(5, L"C:\\e.exe"), false);
    collector->RegisterSuspiciousProcess(7, Process(2, L"C:\\b.exe"), 1, {}, 100);
    collector->RegisterSendRealTimeEvent(7);
    executor.RunPending();
    EXPECT_TRUE(hashes->Calls().empty()) << "a self-defense report with collection off hashed the images";

    Apply({std::nullopt, false, true, true});
    collector->RegisterProcessAccess(Process(5, L"C:\\e.exe"), false);
    executor.RunPending();
    ASSERT_EQ(Stored("dp"), (std::vector<std::string>{"C:\\e.exe"}));
    // Storing the first report may have hashed files, so the later check compares against this
    // count instead of zero.
    const std::size_t hashed = hashes->Calls().size();
    // The process id and the flag differ from the first report, so only the equal image path can
    // be the reason for skipping it.
    collector->RegisterProcessAccess(Process(6, L"C:\\e.exe"), true);  // an image already reported
    Morvane::Testing::ScopedLogCapture log;
    // File protection collection is on by now, so a leftover event could be sent. The missing id
    // shows that the send made while collection was off had already dropped it.
    collector->RegisterSendRealTimeEvent(7);
    executor.RunPending();
    EXPECT_EQ(hashes->Calls().size(), hashed) << "an image already reported was hashed again";
    EXPECT_TRUE(log.Contains("Real-time events analytics (RegisterSendRealTimeEvent): No matching alert ID found in "
                             "memory: 7"))
        << "the event sent while collection was off was kept";
    EXPECT_EQ(Stored("dp"), (std::vector<std::string>{"C:\\e.exe"}));
}

TEST_F(AnalyticsCollectorTest, EqualSelfDefenseEventsLessThanFiveSecondsApartAreStoredOnce)
{
    // A cache of one path: another image evicts the first one.
    Apply({std::nullopt, false, false, true});
    const ProcessInfo process = Process(5, L"C:\\e.exe");
    // Reports two images each time, so that with room for one path the second pushes out the
    // first. The path cache then cannot explain why a repeated e.exe is dropped, which leaves the
    // time rule.
    const auto reportAfter = [&](std::int64_t milliseconds) {
        time.Set(boost::posix_time::milliseconds(1'700'000'000'000 + milliseconds));
        collector->RegisterProcessAccess(process, false);
        collector->RegisterProcessAccess(Process(6, L"C:\\other.exe"), false);
        executor.RunPending();
    };
    reportAfter(0);
    // One millisecond short of the five seconds, so both repeats are dropped.
    reportAfter(4'999);
    EXPECT_EQ(Stored("dp"), (std::vector<std::string>{"C:\\e.exe", "C:\\other.exe"}));
    // Exactly five seconds after the stored events is enough. It is only 1 ms after the dropped
    // repeats, so a dropped report does not restart the waiting time.
    reportAfter(5'000);
    EXPECT_EQ(Stored("dp"),
              (std::vector<std::string>{"C:\\e.exe", "C:\\other.exe", "C:\\e.exe", "C:\\other.exe"}));
}

}  // namespace

namespace {

TEST_F(AnalyticsCollectorTest, StartSendsAtOnceAndTheTimerReArmsAfterEachUploadUntilStop)
{
    Morvane::Testing::ScopedLogCapture log;
    // With sending off, each upload run ends without network traffic but still logs one line,
    // which makes the runs countable.
    Apply({std::optional<bool>(false)});
    collector->Start();
    EXPECT_EQ(executor.RunPending(), 1);
    EXPECT_EQ(timer.armed, 1);
    // Fire performs the upload within the call, so the timer is armed again without another
    // RunPending.
    ASSERT_TRUE(timer.Fire());
    EXPECT_EQ(timer.armed, 2);
    const auto messages = log.Messages();
    // One line comes from the run queued by Start and one from the timer.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Not sending analytics."), 2);
    collector->Stop();
    EXPECT_TRUE(timer.destroyed);
    EXPECT_FALSE(timer.Fire());
}

TEST_F(AnalyticsCollectorTest, WithoutATimerOnlyTheFirstUploadRuns)
{
    // The null pointer after signatures is the timer. Start must still queue its single run and
    // log that no more will follow.
    collector = std::make_unique<AnalyticsCollector>(
        executor, time, std::make_unique<MemoryDatabase>(data), fileInfo, hashes, signatures, nullptr, processes,
        environment, std::chrono::minutes(5), "http://127.0.0.1:1/analytics",
        [](const std::wstring&) -> std::optional<std::uint64_t> { return 10; }, 100,
        AnalyticsTransport{"/nonexistent/ca.pem"});
    Morvane::Testing::ScopedLogCapture log;
    collector->Start();
    EXPECT_EQ(executor.RunPending(), 1);
    EXPECT_TRUE(log.Contains("No timer could be created; Analytics upload won't be scheduled"));
}

TEST_F(AnalyticsCollectorTest, ASelfDefenseReportReadsOnlyTheTimeOnTheCallersThread)
{
    Apply({std::nullopt, false, false, true});
    int digests = 0;
    // The hook runs before each file digest and so reveals on which side of RunPending the hashing
    // takes place.
    hashes->beforeFileDigest = [&] { ++digests; };
    collector->RegisterRegistryAccess(Process(5, L"C:\\e.exe"), true, L"HKLM\\SOFTWARE\\Key");
    EXPECT_EQ(digests, 0);  // the hashing waits for the executor
    // Moves the clock nine seconds on between the report and its processing. The stored "qt" still
    // has the earlier time, so it was read during the call.
    time.Set(boost::posix_time::milliseconds(1'700'000'009'000));
    executor.RunPending();
    EXPECT_GT(digests, 0);
    EXPECT_EQ(Stored("qt"), std::vector<std::string>{"1700000000000"});
}

}  // namespace

namespace {

TEST_F(AnalyticsCollectorTest, StoredEventsGoOutOnTheTimerAndStayUntilTheReceiverAcceptsThem)
{
    Morvane::Testing::TempDir caFolder;
    Morvane::Testing::TestCertificateAuthority ca{caFolder.Path()};
    Morvane::Testing::TestServer server{ca.Localhost()};
    // Only the first request is scripted to fail. The second is accepted, as the emptied database
    // at the end shows.
    server.Script({Morvane::Testing::ScriptedAnswer::Respond(500, "boom")});
    // Uses the fixture's timer state again. The collector being replaced was not started, so the
    // count in armed comes from the new one alone.
    auto timerPtr = std::make_unique<Morvane::Dravik::Async::Testing::ManualTimer>(timer);
    collector = std::make_unique<AnalyticsCollector>(
        executor, time, std::make_unique<MemoryDatabase>(data), fileInfo, hashes, signatures, std::move(timerPtr),
        processes, environment, std::chrono::minutes(5),
        "https://localhost:" + std::to_string(server.Port()) + "/collect",
        [](const std::wstring&) -> std::optional<std::uint64_t> { return 10; }, 100,
        AnalyticsTransport{ca.CaFile(), std::chrono::seconds(10), std::chrono::seconds(60)});
    Apply({std::optional<bool>(true), false, false, true});
    collector->RegisterProcessAccess(Process(5, L"C:\\e.exe"), false);
    collector->Start();
    executor.RunPending();
    ASSERT_EQ(server.Requests().size(), 1u);
    // The server has received the event but answered 500, so it must stay stored for the next
    // attempt.
    EXPECT_EQ(data.size(), 1u);

    collector->RegisterProcessAccess(Process(6, L"C:\\f.exe"), true);
    // Stores the second event before the timer fires; otherwise the upload would carry only the
    // first.
    executor.RunPending();
    ASSERT_TRUE(timer.Fire());
    ASSERT_EQ(server.Requests().size(), 2u);
    Json::Value sent;
    ASSERT_TRUE(Json::Reader().parse(server.Requests()[1].body, sent));
    // The retry sends the kept event and the new one together in one array, oldest first.
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["dp"].asString(), "C:\\f.exe");
    EXPECT_EQ(data.size(), 0u);
    // Armed once after the failed upload and once after the accepted one, so a failure does not
    // end the schedule.
    EXPECT_EQ(timer.armed, 2);
}

}  // namespace

namespace {

TEST_F(AnalyticsCollectorTest, PendingCryptominingEventsTakeActionsAndAreReleasedWhenTheyWillNotBeSent)
{
    // A cache of one path: after the first send, another image evicts the cryptominer's path
    // and a second send shows whether the event was still pending.
    struct Case {
        const char* name;
        std::optional<std::int32_t> action;
        bool collectingAtFirstSend;
        bool reportedBefore;
        std::vector<std::string> image;       // "dp" of the stored events
        std::vector<std::string> userAction;  // "cd181"
    };
    const std::string miner = "C:\\miner.exe";
    const std::string other = "C:\\other.exe";
    // The last entry of each list is other.exe, reported directly and therefore without a user
    // action. A miner event still pending at the second send would add a further entry after it.
    const Case cases[] = {
        {"terminated", 1, true, false, {miner, other}, {"1", "-"}},
        {"allowed", 0, true, false, {miner, other}, {"2", "-"}},
        {"other answer", 2, true, false, {miner, other}, {"-", "-"}},
        {"no answer", std::nullopt, true, false, {miner, other}, {"-", "-"}},
        // Events that will not be sent are released at their send: the second send finds none.
        {"image already reported", 1, true, true, {other}, {"-"}},
        {"registered and answered with collection off", 0, false, false, {other}, {"-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Morvane::Testing::ScopedLogCapture log;
        Remake(executor, 1);
        if (c.reportedBefore) {
            Apply({std::nullopt, true});
            collector->RegisterCryptominingProtectionEvent(Process(9, L"C:\\miner.exe"), {});
            executor.RunPending();
            // Empties the stored events but keeps the collector, so the miner's path is still
            // remembered as reported.
            data = Json::Value(Json::arrayValue);
        }
        Apply({std::nullopt, c.collectingAtFirstSend});
        collector->RegisterSuspectedCryptominer(7, Process(1, L"C:\\old.exe"), {});
        collector->RegisterSuspectedCryptominer(7, Process(2, L"C:\\miner.exe"), {});
        if (c.action) {
            collector->RegisterSuspiciousCryptominerAction(7, *c.action);
        }
        collector->SendCryptominingProtectionEvent(7);
        executor.RunPending();
        // Collection has to be on for the second send, or a leftover event would be held back by
        // the switch and go unnoticed.
        Apply({std::nullopt, true});
        // Must come before the second send, since it is this report that evicts the miner's path
        // from the cache of one.
        collector->RegisterCryptominingProtectionEvent(Process(3, L"C:\\other.exe"), {});
        collector->SendCryptominingProtectionEvent(7);
        executor.RunPending();
        EXPECT_EQ(Stored("dp"), c.image);
        EXPECT_EQ(Stored("cd181"), c.userAction);
        EXPECT_EQ(Stored("el"), std::vector<std::string>(c.image.size(), "Cryptomining Protection"));
        // With collection off nothing was kept to clear.
        EXPECT_EQ(log.Contains("Suspected Cryptominer events analytics (RegisterSuspectedCryptominer): Clearing "
                               "existing alert ID found in memory: 7"),
                  c.collectingAtFirstSend);
    }
    Morvane::Testing::ScopedLogCapture log;
    collector->RegisterSuspiciousCryptominerAction(99, 1);
    collector->SendCryptominingProtectionEvent(99);
    executor.RunPending();
    EXPECT_TRUE(log.Contains("Real-time events analytics (RegisterSuspiciousCryptominerAction): No matching ID found "
                             "in memory: 99"));
    EXPECT_TRUE(log.Contains("Cryptomining Protection events analytics (SendCryptominingProtectionEvent): No "
                             "matching alert ID found in memory: 99"));
}

TEST_F(AnalyticsCollectorTest, ASelfDefenseReportReturnsWhileTheHashCalculatorIsStillHeld)
{
    Metrics::Testing::RunningExecutor running;
    // Replaces the fixture's collector with one whose work runs on a separate live thread, so
    // returning early can be seen without calling RunPending.
    Remake(running.Executor(), 1);
    Apply({std::nullopt, false, false, true});

    // The gate holds every digest asked for on another thread; a digest on the test's own
    // thread is only counted, so that a report that hashed before returning fails rather than hangs.
    const std::thread::id testThread = std::this_thread::get_id();
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    // Opens the gate on every way out, before the executor's thread is joined.
    const std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> openAtExit(&gate, [](auto* g) {
        // On the normal path the gate is already open, and a second set_value throws. The
        // exception has to be caught here because one that leaves a unique_ptr deleter ends the
        // program.
        try {
            g->set_value();
        } catch (const std::future_error&) {
        }
    });
    std::promise<void> held;
    std::atomic<int> digestsOnTheCaller{0};
    std::atomic<bool> holding{false};
    hashes->beforeFileDigest = [&] {
        if (std::this_thread::get_id() == testThread) {
            ++digestsOnTheCaller;
            return;
        }
        // Only the first digest reports that the executor has arrived. One event may ask for
        // several digests, and setting the promise twice would throw.
        if (!holding.exchange(true)) {
            held.set_value();
        }
        opened.wait();
    };

    collector->RegisterRegistryAccess(Process(5, L"C:\\e.exe"), true, L"HKLM\\SOFTWARE\\Key");
    // Checked before the wait below, which might not end if the hashing had already happened on
    // this thread.
    ASSERT_EQ(digestsOnTheCaller, 0);
    held.get_future().wait();  // the executor is inside the hash calculator now
    EXPECT_EQ(data.size(), 0u);

    gate.set_value();
    // Waits for the executor's work after the gate opens, so the array is complete before this
    // thread reads it.
    running.Drain();
    EXPECT_EQ(Stored("dp"), std::vector<std::string>{"C:\\e.exe"});
    EXPECT_EQ(Stored("el"), std::vector<std::string>{"Self-defense"});
    // Destroys the collector while its executor still exists. The fixture member would otherwise
    // outlive running, which is local to this test.
    collector = nullptr;
}

}  // namespace
