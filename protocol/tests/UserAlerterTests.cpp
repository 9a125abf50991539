/*
 * Checks what UserAlerter hands to its sink, logs and asks of the process collection, and which
 * visitor overload an alert reaches. The fixture gives the alerter a sink that stores alerts in a
 * vector, a recording process collection and timers over a clock that moves when a test calls
 * Advance. A test raises an alert, reads it back through Only and compares the log or the recorded
 * calls. Alert ids go on counting through the test process, so tests compare them relative to each
 * other or start a new process.
 */
#include "protocol/alerts/UserAlerter.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "protection/testing/RecordingProcessInfoCollection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol::UserAlerterTests {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace Severity = Logging::Severity;

// Timers over one test clock: Advance runs, in deadline order, the handlers whose time has come.
class Timeline {
public:
    // Holds no state of its own: the deadline and handler live in the Timeline under this timer's
    // address, so the Timeline must outlive its timers.
    class Timer final : public Async::TimerInterface {
    public:
        explicit Timer(Timeline& timeline) : timeline_(timeline) {}
        // A destroyed timer takes its wait along, so its handler can't run later against an owner
        // that has gone.
        ~Timer() override { timeline_.Forget(this); }
        void ExpiresFromNow(std::chrono::nanoseconds duration, std::function<void()> handler) override
        {
            timeline_.Arm(this, timeline_.now_ + duration, std::move(handler));
        }
        // The handler is dropped without being called, so a cancelled wait gives no sign of its
        // end.
        void Cancel() override { timeline_.Forget(this); }

    private:
        Timeline& timeline_;
    };

    // The factory keeps a pointer to this Timeline, so the Timeline must stay in place for as long
    // as timers are made or used.
    UserAlerter::TimerFactory Factory()
    {
        return [this] { return std::make_unique<Timer>(*this); };
    }
    // Moves the clock to its end point before the first handler runs. A handler that arms a timer
    // therefore counts from there: after Advance(10s) from zero, a wait due at 3 s that re-arms
    // itself for 3 s is next due at 13 s, not at 6 s.
    void Advance(std::chrono::nanoseconds by)
    {
        now_ += by;
        for (;;) {
            auto due = waits_.end();
            for (auto it = waits_.begin(); it != waits_.end(); ++it) {
                // The strict comparison keeps the first match, so of two waits with equal
                // deadlines the one armed earlier runs first.
                if (it->deadline <= now_ && (due == waits_.end() || it->deadline < due->deadline)) {
                    due = it;
                }
            }
            if (due == waits_.end()) {
                return;
            }
            // The handler is moved out and its wait erased before the call, because it may arm,
            // cancel or destroy timers, which changes waits_ and would leave the iterator invalid.
            // The scan then starts afresh.
            auto handler = std::move(due->handler);
            waits_.erase(due);
            handler();
        }
    }
    std::size_t Waiting() const { return waits_.size(); }

private:
    struct Wait {
        const Timer* timer;
        std::chrono::nanoseconds deadline;
        std::function<void()> handler;
    };
    void Arm(const Timer* timer, std::chrono::nanoseconds deadline, std::function<void()> handler)
    {
        // Arming again replaces the earlier wait, so a timer has at most one entry and Waiting
        // counts armed timers.
        Forget(timer);
        waits_.push_back({timer, deadline, std::move(handler)});
    }
    void Forget(const Timer* timer) { std::erase_if(waits_, [timer](const Wait& wait) { return wait.timer == timer; }); }

    std::chrono::nanoseconds now_{0};
    std::vector<Wait> waits_;
};

ProcessInfo Process(std::uint64_t id, std::wstring image = L"C:\\Apps\\tool.exe")
{
    ProcessInfo info;
    info.internalId = Protection::InternalProcessId(id);
    info.imagePath = std::move(image);
    info.running = true;
    return info;
}

// Only the path is filled in, which is enough for a test to see that the alert carries the image
// info it was given.
FileInfo Image(const ProcessInfo& process)
{
    FileInfo info;
    info.Path = process.imagePath;
    return info;
}

class UserAlerterTest : public ::testing::Test {
protected:
    UserAlerterTest()
    {
        // The sink receives ownership of the alert; keeping it in the vector lets a test inspect
        // it after the raising call has returned.
        alerter.AlertSink = [this](std::unique_ptr<Alert> alert) { alerts.push_back(std::move(alert)); };
    }

    // Expects exactly one stored alert and that it is a T. The reference points into alerts and
    // dies with alerts.clear(), so each use must come before the next clear.
    template <class T>
    const T& Only()
    {
        EXPECT_EQ(alerts.size(), 1u);
        const T* alert = alerts.empty() ? nullptr : dynamic_cast<const T*>(alerts.front().get());
        if (alert == nullptr) {
            ADD_FAILURE() << "not the expected kind";
            // A function that returns a value can't use the fatal ASSERT macros. After the
            // recorded failure the caller goes on with this placeholder of id 0 instead of a null
            // reference.
            static const T none(0);
            return none;
        }
        return *alert;
    }

    // Path and flags stay the same from call to call, so the process is the one thing that can
    // make two calls differ for the cache.
    void RaiseMBR(std::uint64_t process)
    {
        const ProcessInfo info = Process(process);
        alerter.RaiseMBRAccessedAlert(L"\\Device\\Harddisk0\\DR0", info, true, false, Image(info), boost::none);
    }

    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::ScopedLogCapture log;
    Protection::Testing::RecordingProcessInfoCollection processes;
    Timeline timeline;
    // Declared after timeline and processes, so it is destroyed before them: timers it still holds
    // then remove themselves from a live Timeline.
    UserAlerter alerter{timeline.Factory(), processes};
    std::vector<std::unique_ptr<Alert>> alerts;
};

TEST(AlertIdTest, TheFirstAlertOfARunHasIdOneAndACloneKeepsIt)
{
    // A fresh process, so that no earlier test has taken ids.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "threadsafe" style runs the statement in a newly started test binary, while the "fast"
    // style would fork and inherit the ids already taken. The child reports through its exit code,
    // 0 if both the alert and its clone have id 1.
    EXPECT_EXIT(
        {
            Protection::Testing::RecordingProcessInfoCollection processes;
            UserAlerter alerter({}, processes);
            std::unique_ptr<Alert> raised;
            alerter.AlertSink = [&raised](std::unique_ptr<Alert> alert) { raised = std::move(alert); };
            alerter.RaiseFailureToApplyServicePolicyAlert();
            const bool ok = raised && raised->Id() == 1 && raised->Clone()->Id() == 1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Three of the calls return an id and take one even with no sink; the five others between them
// must not. If first is 12, second has to be 13 and third 14.
TEST_F(UserAlerterTest, WithoutASinkOnlyTheIdReturningOperationsTakeIds)
{
    alerter.AlertSink = nullptr;
    log.Clear();
    const ProcessInfo process = Process(7);
    const std::uint64_t first = alerter.RaiseSuspiciousProcessAlert(process, Image(process), boost::none, {});
    alerter.RaiseFailureToApplyServicePolicyAlert();
    alerter.RaiseInvalidNetworkRecoveryPathAlert("\\\\server\\share");
    alerter.RaiseUnsupportedBlackListPathAlert("C:\\x");
    alerter.RaiseMorvaneArchiveFileAccessedAlert(Image(process), boost::none, process, L"C:\\b.tib", 3);
    RaiseMBR(7);
    const std::uint64_t second = alerter.RaiseSuspiciousConnectionAlert({}, 1, L"host", L"DOM\\user", {}, {});
    const std::uint64_t third = alerter.RaiseSuspectedCryptominerAlert(process, Image(process), boost::none, {});
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(third, first + 2);
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_TRUE(processes.Calls().empty());
    // The MBR call must not have reached the cache either, as an entry there would have left a
    // timer waiting.
    EXPECT_EQ(timeline.Waiting(), 0u);
}

TEST_F(UserAlerterTest, ProcessAlertsCarryTheCollectionsFlagsAndCanBeBlackListedIsNeverCritical)
{
    for (const bool critical : {false, true}) {
        SCOPED_TRACE(critical ? "critical" : "not critical");
        alerts.clear();
        processes.ClearCalls();
        // The two answers are opposites in both rounds, so an alert that mixed up the signed and
        // the interpreter flag would fail.
        processes.morvaneSigned = critical;
        processes.interpreterImage = !critical;
        const ProcessInfo process = Process(7, L"C:\\Python\\python.exe");
        alerter.RaiseSuspectedCryptominerAlert(process, Image(process), PngIcon{1, 1, {9}},
                                               {std::uint64_t{5}, true, false, L"xmrig"});
        const auto& alert = Only<SuspectedCryptominerAlert>();
        EXPECT_EQ(alert.critical, critical);
        EXPECT_EQ(alert.interpreter, !critical);
        EXPECT_EQ(alert.canBeBlackListed, !critical);
        EXPECT_EQ(alert.processInfo, process);
        EXPECT_EQ(alert.imageInfo, Image(process));
        EXPECT_TRUE(alert.icon == PngIcon({1, 1, {9}}));
        EXPECT_EQ(alert.threatId, 5u);
        EXPECT_TRUE(alert.suspended);
        EXPECT_FALSE(alert.block);
        EXPECT_EQ(alert.ruleName, L"xmrig");
        // Fixes the order of the three questions and that each is asked once per alert; ClearCalls
        // above keeps the first round's calls out of the second.
        EXPECT_EQ(processes.Calls(), (Strings{"IsMorvaneSigned C:\\Python\\python.exe",
                                              "IsInterpreterImage C:\\Python\\python.exe",
                                              "CanBeBlacklisted C:\\Python\\python.exe"}));
    }
}

TEST_F(UserAlerterTest, EachOperationBuildsItsKindWithItsInfoLine)
{
    const ProcessInfo process = Process(7);
    ConnectionInfo connection;
    connection.connectionId = 17;

    // Of the four flags only recover is false, so a value that slips into or out of its place
    // shows up below.
    alerter.RaiseSuspiciousProcessAlert(
        process, Image(process), boost::none,
        {std::nullopt, true, true, false, true, 3, Detection::HeuristicType::Extension,
         Protection::MonitoredReason::CertificateInBlackList, {L"C:\\a.txt", L"C:\\b.txt"}});
    const auto& suspicious = Only<SuspiciousProcessAlert>();
    EXPECT_EQ(suspicious.threatId, std::nullopt);
    EXPECT_TRUE(suspicious.injection);
    EXPECT_TRUE(suspicious.suspended);
    EXPECT_FALSE(suspicious.recover);
    EXPECT_TRUE(suspicious.block);
    EXPECT_EQ(suspicious.detectionCount, 3u);
    EXPECT_EQ(suspicious.suspectedReason, Detection::HeuristicType::Extension);
    EXPECT_TRUE(suspicious.monitoredReason == Protection::MonitoredReason::CertificateInBlackList);
    EXPECT_EQ(suspicious.affectedFiles, (std::vector<std::wstring>{L"C:\\a.txt", L"C:\\b.txt"}));
    EXPECT_EQ(log.SeverityOf("Raising alert for suspicious process."), Severity::Info);

    // Only demands a single alert, so the vector is emptied before each kind, and references taken
    // earlier must not be used from here on. The log is kept, as each kind has its own text.
    alerts.clear();
    alerter.RaiseSuspiciousConnectionAlert(connection, 2, L"peer", L"DOM\\user", {L"\\\\s\\x"},
                                           Detection::HeuristicType::Mime);
    const auto& remote = Only<SuspiciousConnectionAlert>();
    EXPECT_EQ(remote.connectionInfo, connection);
    EXPECT_EQ(remote.detectionCount, 2u);
    EXPECT_EQ(remote.hostName, L"peer");
    EXPECT_EQ(remote.accountName, L"DOM\\user");
    EXPECT_EQ(remote.affectedFiles, (std::vector<std::wstring>{L"\\\\s\\x"}));
    EXPECT_EQ(remote.suspectedReason, Detection::HeuristicType::Mime);
    EXPECT_TRUE(log.Contains("Raising alert for suspicious connection."));

    alerts.clear();
    alerter.RaiseMorvaneArchiveFileAccessedAlert(Image(process), boost::none, process, L"C:\\b.tib", 4);
    const auto& archive = Only<MorvaneArchiveFileAccessedAlert>();
    EXPECT_EQ(archive.filePath, L"C:\\b.tib");
    EXPECT_EQ(archive.threatId, 4u);
    EXPECT_TRUE(log.Contains("Raising alert for Morvane archive file access."));

    alerts.clear();
    alerter.RaiseInvalidNetworkRecoveryPathAlert("\\\\server\\share");
    EXPECT_EQ(Only<InvalidNetworkRecoveryPathAlert>().path, "\\\\server\\share");
    EXPECT_TRUE(log.Contains("Raising alert for invalid network recovery path."));

    alerts.clear();
    alerter.RaiseUnsupportedBlackListPathAlert("C:\\x");
    EXPECT_EQ(Only<UnsupportedBlackListPathAlert>().path, "C:\\x");
    EXPECT_TRUE(log.Contains("Raising alert for unsupported black list path."));

    alerts.clear();
    alerter.RaiseFailureToApplyServicePolicyAlert();
    // The returned alert has no fields to compare; the call itself checks the count and the kind.
    Only<FailureToApplyServicePolicyAlert>();
    EXPECT_TRUE(log.Contains("Raising alert for failure to apply service state."));

    alerts.clear();
    // The info line of this kind includes the process id and is checked in the cache test below.
    alerter.RaiseMBRAccessedAlert(L"\\Device\\Harddisk0\\DR0", process, true, false, Image(process), boost::none);
    const auto& mbr = Only<MBRAccessedAlert>();
    EXPECT_EQ(mbr.filePath, L"\\Device\\Harddisk0\\DR0");
    EXPECT_TRUE(mbr.scsi);
    EXPECT_FALSE(mbr.injectedCode);
}

// The first access is by process 7 in each case; secondProcess makes the next one after the time
// in apart, and alerts is the total that must reach the sink.
struct MBRCase {
    const char* name;
    std::uint64_t secondProcess;
    std::chrono::seconds apart;
    std::size_t alerts;
};

// Process 7 twice, 1 s apart, gives one alert and a skip warning. At 4 s the entry has expired and
// the second alert passes; process 8 has its own entry and passes at once.
TEST_F(UserAlerterTest, TheMBRCacheLetsOneAlertPerProcessThroughWithinThreeSeconds)
{
    const std::vector<MBRCase> cases = {
        {"one process, 1 s apart", 7, 1s, 1},
        {"one process, 4 s apart", 7, 4s, 2},
        {"two processes at once", 8, 0s, 2},
    };
    for (const MBRCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        alerts.clear();
        RaiseMBR(7);
        timeline.Advance(c.apart);
        RaiseMBR(c.secondProcess);
        EXPECT_EQ(alerts.size(), c.alerts);
        EXPECT_EQ(log.SeverityOf("Raising alert for MBR access with process pid <7 (internal)"), Severity::Info);
        EXPECT_EQ(log.SeverityOf("[MBR Alerts Cache] Written alert cache for MBR access with process pid <7 (internal)"),
                  Severity::Info);
        if (c.alerts == 1) {
            EXPECT_EQ(log.SeverityOf("[MBR Alerts Cache] Skipping alert for MBR access with process pid <7 (internal)"),
                      Severity::Warning);
        }
        // Lets the remaining entries expire, so that the next case, which starts with process 7
        // again, is not held back by this one.
        timeline.Advance(10s);
        EXPECT_EQ(timeline.Waiting(), 0u);
        EXPECT_TRUE(log.Contains("[MBR Alerts Cache] Removed alert cache for MBR access with process pid <7 (internal)"));
    }
}

TEST_F(UserAlerterTest, AfterResetNoMBRAlertIsRaisedAndTheOtherKindsAre)
{
    RaiseMBR(7);
    ASSERT_EQ(timeline.Waiting(), 1u);
    alerter.Reset();
    EXPECT_EQ(timeline.Waiting(), 0u) << "the cache's timers end with the reset";
    alerts.clear();
    log.Clear();
    // Process 8 was not in the cache before the reset, so a missing alert can't be put down to an
    // older entry.
    RaiseMBR(8);
    timeline.Advance(10s);
    EXPECT_TRUE(alerts.empty());
    // The raising line is logged before the cache is consulted, so it stands here without a
    // written or skipping line and without an alert.
    EXPECT_EQ(log.Messages(), (Strings{"Raising alert for MBR access with process pid <8 (internal)"}));
    alerter.RaiseFailureToApplyServicePolicyAlert();
    EXPECT_EQ(alerts.size(), 1u);
}

// Overrides two overloads and returns true from both; the others keep the base class's behaviour,
// which the test sees as false. The counters tell which override was reached.
class SelfDefenseOnlyVisitor : public AlertVisitor {
public:
    bool Visit(const SelfDefenseAlert&) override { return ++selfDefense, true; }
    bool Visit(const Alert&) override { return ++plain, true; }
    int selfDefense = 0;
    int plain = 0;
};

// A file access alert falls back to the self-defence overload. An MBR alert has an overload that
// this visitor leaves alone, so it yields false instead of falling back.
TEST(AlertVisitorTest, KindsWithoutAVisitOfTheirOwnReachTheirBasesAndOthersNever)
{
    SelfDefenseOnlyVisitor visitor;
    EXPECT_TRUE(FileAccessedAlert(1).Accept(visitor));
    EXPECT_EQ(visitor.selfDefense, 1);
    EXPECT_FALSE(MBRAccessedAlert(2).Accept(visitor)) << "has a visit of its own";
    EXPECT_FALSE(UnsupportedBlackListPathAlert(3).Accept(visitor));
    EXPECT_FALSE(InvalidNetworkRecoveryPathAlert(4).Accept(visitor));
    EXPECT_EQ(visitor.plain, 0);

    // The clone is visited through its base pointer and must still dispatch as a file access
    // alert, which takes the counter from 1 to 2.
    const auto clone = FileAccessedAlert(5).Clone();
    EXPECT_TRUE(clone->Accept(visitor));
    EXPECT_EQ(clone->Id(), 5u);
    EXPECT_EQ(visitor.selfDefense, 2);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protocol::UserAlerterTests
