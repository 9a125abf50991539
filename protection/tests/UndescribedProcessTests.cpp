// A process the driver tells started but cannot describe: the driver callbacks over a recording
// driver API whose process information request fails, the record they keep, the asks that follow,
// and the suspender acting on that record.

#include "common/logging/Logger.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/process/DriverProcessId.h"
#include "platform/text/TextConversion.h"
#include "protection/monitor/windows/DriverCallbacks.h"
#include "protection/monitor/windows/UndescribedProcesses.h"
#include "protection/suspension/ProcessSuspender.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "protection/tests/MonitorRig.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::UndescribedProcessTests {

using namespace Morvane::Dravik::Tervalis::Protection::Testing;
using Morvane::Testing::ScopedLogCapture;

namespace {

// Plays process starts, ends and later notices into the driver callbacks while the recorded driver
// API refuses to describe the process. Each test then reads what was left behind: the record in
// the process collection, the log lines, the number of asks and the monitor's set of undescribed
// processes. The answer to an ask has to be set before the callback that causes it. The last test
// hands such a record to the suspender and lets it act on a real child process. Ids carry the pid
// in their low 32 bits, which is how a pid is known without a description.
constexpr std::uint64_t Parent = (7ull << 32) | 4000;
constexpr std::uint64_t Started = (9ull << 32) | 4242;  // pid 4242, started at tick 9
// The one failure that means the driver knows no such process. The others used here, 4 and 8, say
// nothing about the process itself and leave it running.
constexpr std::uint32_t Absent = 87;

const std::string StartedText = std::to_string(Started);

// Puts a record into one comparable line: pid, parent pid, state and quoted image path, such as
// 4242/4000 running "". A missing record gives "unknown", so a test fails with a readable text
// rather than on an empty optional.
std::string Describe(const boost::optional<ProcessInfo>& process)
{
    if (!process) {
        return "unknown";
    }
    return std::to_string(process->systemWideId.Value()) + "/" + std::to_string(process->parentSystemWideId.Value()) +
           (process->running ? " running" : " ended") + " \"" + Morvane::Platform::Text::WideToUtf8(process->imagePath) +
           "\"";
}

// The driver's record of a process, as the request answers it.
std::shared_ptr<VardenoProcessInformation> Information(std::uint64_t processId, std::uint64_t parentId,
                                                       const std::u16string& image)
{
    auto record = std::make_shared<VardenoProcessInformation>();
    std::copy(image.begin(), image.end(), record->imagePath);
    // The bytes run from 1 to 20, so the hash prints as 0102 up to 1314, the text the "described
    // now" line ends with.
    for (std::uint8_t i = 0; i < 20; ++i) {
        record->imageHash[i] = static_cast<std::uint8_t>(i + 1);
    }
    record->processId = processId;
    // The parent goes in twice, as the whole id here and as its bare pid in value3; value2 is the
    // bare pid of the process itself, 4242 for Started.
    record->value1 = parentId;
    record->value2 = Morvane::Platform::PidOfProcessId(processId);
    record->value3 = Morvane::Platform::PidOfProcessId(parentId);
    return record;
}

class UndescribedProcess : public ::testing::Test {
protected:
    void Start(std::uint64_t processId, std::uint64_t parentId = Parent)
    {
        // The state tells the one callback what happened: 0 is a start, 1 an end. An end is sent
        // with parent 0, so the parent shown afterwards can only come from the record the start
        // left.
        std::uint32_t state = 0;
        Windows::DriverCallbacks::OnProcessCreateDelete(processId, parentId, &state);
    }
    void End(std::uint64_t processId)
    {
        std::uint32_t state = 1;
        Windows::DriverCallbacks::OnProcessCreateDelete(processId, 0, &state);
    }
    // A notice of the process: any callback that looks its process up.
    void Notice(std::uint64_t processId)
    {
        // The granted rights are not looked at; the call matters only because it makes the monitor
        // look the process up, which is when it may ask the driver again.
        std::uint32_t granted = 0;
        Windows::DriverCallbacks::OnThreadAccess(processId, 1, 0x1, &granted);
    }
    boost::optional<ProcessInfo> Kept(std::uint64_t processId)
    {
        return rig_.processes->FindProcessInfo(InternalProcessId(processId), nullptr);
    }
    // Counts by name among the recorded calls, so the start's own ask is included, as is
    // everything since the last ClearCalls.
    std::size_t Asks() const
    {
        const auto names = api_->CallNames();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), "VardenoGetProcessInformation"));
    }

    Morvane::Testing::ScopedMachineRoot root_;
    ScopedLogCapture log_;
    std::shared_ptr<RecordingSession> session_ = std::make_shared<RecordingSession>();
    std::shared_ptr<RecordingVardenoAPI> api_ = std::make_shared<RecordingVardenoAPI>();
    // The order of these members matters: the rig is built from the session and the API above it,
    // and the monitor below from the rig. Destruction runs the other way, so the monitor goes
    // first.
    MonitorRig rig_{session_, api_};
    std::unique_ptr<Windows::Monitor> monitor_ = rig_.Make();
};

// Only an answer that the driver knows no such process makes a start an ended process; any other
// failure leaves a process that runs, under the pid its id carries, asked about again.
TEST_F(UndescribedProcess, AStartTheDriverCannotDescribeIsKeptRunningUnderItsPidUnlessTheDriverKnowsNoSuchProcess)
{
    struct Case {
        std::uint32_t answer;
        std::string kept;
        std::string line;
    };
    const std::string head = "[driver] Process " + StartedText + " (internal) has started (parent PID = " +
                             std::to_string(Parent) + " (internal)), but its process info could not be retrieved";
    const Case cases[] = {
        {4, "4242/4000 running \"\"",
         head + " (The system cannot open the file. (Win32 error code = 4)): it is kept as running, as PID 4242 "
                "(system-wide), and its process info is asked again at its next notices"},
        {8, "4242/4000 running \"\"",
         head + " (Not enough memory resources are available to process this command. (Win32 error code = 8)): it is "
                "kept as running, as PID 4242 (system-wide), and its process info is asked again at its next notices"},
        {Absent, "0/0 ended \"\"", head + ": its notices are judged from what the driver tells of it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The reset ends the old monitor before the new one is made. With the assignment alone,
        // Make would run while the old one still lived.
        monitor_.reset();
        monitor_ = rig_.Make();
        log_.Clear();
        api_->SetStatus("VardenoGetProcessInformation", c.answer);
        Start(Started);
        EXPECT_EQ(Describe(Kept(Started)), c.kept);
        EXPECT_EQ(log_.SeverityOf(c.line), Logging::Severity::Warning) << testing::PrintToString(log_.Messages());
        // Only a process that is kept as running stays in the set to be asked about; the answer
        // Absent settles the matter at once.
        EXPECT_EQ(monitor_->Undescribed().Contains(Started), c.answer != Absent);
    }
}

// The asks that follow a start the driver could not describe, as the driver answers them.
TEST_F(UndescribedProcess, TheDriverIsAskedAgainAtLaterNoticesUntilItDescribesTheProcessOrKnowsItNoMore)
{
    struct Case {
        const char* name;
        // In the first case the start fails, the answer 4 fails and the first 0 describes the
        // process, which makes 3 asks; the two notices left cause none. In the last, 40 failing
        // notices end at 17 asks, the start's one and MaxAsks more.
        std::vector<std::uint32_t> answers;  // of the asks after the start's, one a notice; 0 describes it
        std::string kept;
        std::size_t asks;  // the start's included
        std::string line;
    };
    const Case cases[] = {
        {"failing once, then described", {4, 0, 0, 0}, "4242/4000 running \"C:\\Tools\\evil.exe\"", 3,
         "[driver] Process [" + StartedText + " (internal), 4242 (system-wide), \"C:\\Tools\\evil.exe\", 0102030405060708090A0B0C0D0E0F1011121314] is "
         "described now, at the service's ask 3 for its process info"},
        {"ended between two asks", {8, Absent, 0}, "4242/4000 ended \"\"", 3,
         "[driver] Process [" + StartedText + " (internal), 4242 (system-wide), \"\"], kept as running as its "
         "process info could not be retrieved, has ended: the driver knows no such process now"},
        {"failing for good: a bounded number of asks, and it stays running", std::vector<std::uint32_t>(40, 4),
         "4242/4000 running \"\"", 1 + Windows::UndescribedProcesses::MaxAsks,
         "[driver] The process info of process [" + StartedText + " (internal), 4242 (system-wide), \"\"] could not "
         "be retrieved at 17 asks: it stays known by the driver's id and its pid, and is not asked again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        monitor_.reset();
        monitor_ = rig_.Make();
        api_->ClearCalls();
        api_->processes.clear();
        log_.Clear();
        // The start's ask fails in every case, so what differs between the cases comes only from
        // the answers that follow.
        api_->SetStatus("VardenoGetProcessInformation", 4);
        Start(Started);
        for (const std::uint32_t answer : c.answers) {
            api_->SetStatus("VardenoGetProcessInformation", answer);
            // A status of 0 alone describes nothing: the record has to be in place before the
            // notice, since the request is answered from it.
            if (answer == 0) {
                api_->processes[Started] = Information(Started, Parent, u"C:\\Tools\\evil.exe");
            }
            Notice(Started);
        }
        EXPECT_EQ(Describe(Kept(Started)), c.kept);
        EXPECT_EQ(Asks(), c.asks);
        EXPECT_TRUE(log_.Contains(c.line)) << testing::PrintToString(log_.Messages());
    }
}

TEST_F(UndescribedProcess, ItsEndIsToldWithoutAnAskAndEndsTheAsks)
{
    api_->SetStatus("VardenoGetProcessInformation", 4);
    Start(Started);
    End(Started);
    // The pids outlive the end. A start answered with Absent differs, as it leaves 0/0.
    EXPECT_EQ(Describe(Kept(Started)), "4242/4000 ended \"\"");
    Notice(Started);
    EXPECT_EQ(Asks(), 1u) << "neither the end nor a late notice asks about an ended process";
    EXPECT_FALSE(monitor_->Undescribed().Contains(Started));
}

// A detection acts on the record the start left: a process the driver could not describe is
// suspended and ended through its id, as any other.
TEST_F(UndescribedProcess, ADetectionSuspendsAndEndsAProcessTheDriverCouldNotDescribe)
{
    for (const std::uint32_t answer : {4u, 8u}) {
        SCOPED_TRACE(answer);
        monitor_.reset();
        monitor_ = rig_.Make();
        Morvane::Testing::ChildProcess child({"sleep", "60"});
        // The suspender works on a live process, so the id has to be the one the platform gives
        // for this child, not a made-up one like Started.
        const auto processId = Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value();
        api_->SetStatus("VardenoGetProcessInformation", answer);
        Start(processId);
        const auto kept = Kept(processId);
        ASSERT_TRUE(kept);
        Windows::ProcessSuspender suspender(session_, api_, 5000, *rig_.processes, nullptr);

        ASSERT_TRUE(suspender.Suspend(*kept, true));
        bool stopped = false;
        // The stop shows in the child's state some time after Suspend returns, so it is polled for
        // up to 1000 times 10 ms, about ten seconds, and the loop ends as soon as 'T' is seen.
        for (int i = 0; i < 1000 && !stopped; ++i) {
            stopped = child.State() == 'T';
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(stopped) << testing::PrintToString(log_.Messages());
        ASSERT_TRUE(suspender.Terminate(*kept));
        const auto status = child.Wait(std::chrono::seconds(10));
        ASSERT_TRUE(status);
        // The wait status proves how the child ended: by SIGKILL, not by its sleep running out.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
        EXPECT_FALSE(log_.ContainsSubstring("because it does not exist"));
    }
}

}  // namespace

}  // namespace Morvane::Dravik::Tervalis::Protection::UndescribedProcessTests
