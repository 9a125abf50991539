// The manager over the service's own process collection, with processes named as the driver names
// them: by an id that no later process takes (its start ticks above its pid). A process that ended
// keeps its id and what the service knows of it; a process started later on its pid is another id,
// and nothing of the ended one passes to it.

#include "detection/tests/ManagerFixture.h"

#include "protection/processes/windows/ProcessInfoCollection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::ProcessIdentityTests {
namespace {

using InternalProcessId = Common::ProcessID<Common::InternalTag>;
using Lines = std::vector<std::string>;

ProcessInfo AsTheDriverNamesIt(std::uint64_t startTicks, std::uint32_t pid, const wchar_t* image)
{
    return Testing::MakeProcess((startTicks << 32) | pid, image, pid);
}

// The fakes of the manager rig around the real collection.
struct CollectionRig {
    Testing::ManagerRig fakes;
    Protection::Windows::ProcessInfoCollection processes{fakes.clock_};
    SuspiciousProcessManager manager{fakes.alerter_,     processes,          fakes.fileInfo_,   fakes.suspender_,
                                     fakes.monitor_,     fakes.analytics_,   *fakes.statistics_, fakes.cloud_,
                                     fakes.userActions_, fakes.hashes_,      fakes.executor_,
                                     std::make_unique<Protection::Windows::PathExtractionVisitor>(),
                                     fakes.clock_,       fakes.filteringLists_, fakes.restoration_, fakes.record_};
};

// An injector that ended after putting code into a host, and a process started since on its pid:
// the host's detection decides the ended injector by its id, holds, ends and restores the host,
// and never names the new process, under every setting.
TEST(ProcessIdentityTest, AHostsDetectionAfterItsInjectorEndedNeverReachesTheNextHolderOfThePid)
{
    for (const Testing::DocumentFlags flags :
         {Testing::DocumentFlags{false, true, true}, Testing::DocumentFlags{true, false, false}}) {
        SCOPED_TRACE(flags.waitForUser.value_or(false) ? "waiting for the user" : "ending and restoring");
        CollectionRig rig;
        rig.manager.Update(nullptr, rig.fakes.Document(flags));
        const ProcessInfo injector = AsTheDriverNamesIt(100, 5000, L"C:\\Tools\\injector.exe");
        const ProcessInfo host = AsTheDriverNamesIt(101, 6000, L"C:\\Tools\\editor.exe");
        const ProcessInfo newcomer = AsTheDriverNamesIt(200, 5000, L"C:\\Tools\\newcomer.exe");
        rig.processes.AddProcess(injector);
        rig.processes.AddProcess(host);
        ASSERT_TRUE(rig.processes.MarkThreadInjection(injector.internalId, host.internalId, 77));
        rig.processes.MarkProcessStopped(injector.internalId);
        rig.processes.AddProcess(newcomer);
        rig.fakes.restoration_->modifiedByProcess[host.internalId.Value()] = {L"C:\\Data\\h.txt"};
        rig.fakes.restoration_->modifiedByProcess[newcomer.internalId.Value()] = {L"C:\\Data\\mine.txt"};

        const std::array<InternalProcessId, 1> injectors = {injector.internalId};
        rig.manager.MarkMultiProcessInjection(host, injectors, DetectionEventKind::DataChange,
                                              HeuristicType::Encryption, 1200);
        rig.fakes.restoration_->RunCompletions();
        rig.fakes.executor_.RunPending();

        const Lines lines = rig.fakes.sequence_.Lines();
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find(std::to_string(newcomer.internalId.Value())), std::string::npos)
                << line << ": the process on the ended injector's pid is acted on";
        }
        const std::string hostId = std::to_string(host.internalId.Value());
        const std::string expected = flags.waitForUser.value_or(false)
                                         ? "AddSuspiciousMultiInjectionAction " +
                                               std::to_string(injector.internalId.Value()) + " " + hostId
                                         : "RestoreFiles " + hostId + " reuse";
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), expected) != lines.end()) << testing::PrintToString(lines);
        EXPECT_TRUE(rig.processes.GetInjectedThreadsBySource(newcomer)->empty())
            << "the new process has the ended injector's injections";
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection::ProcessIdentityTests
