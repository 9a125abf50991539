// The driver monitor as the build makes it: the real monitors from the four factories and the
// recovered-files folder turned from UTF-8 into wide text.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/async/testing/ManualExecutor.h"
#include "common/testing/ScopedMachineRoot.h"
#include "detection/ml/MlService.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "metrics/testing/RecordingTelemetryCollector.h"
#include "protection/filemonitor/windows/FileMonitor.h"
#include "protection/processmonitor/windows/ProcessMonitor.h"
#include "protection/registrymonitor/windows/RegistryMonitor.h"
#include "protection/testing/RecordingCommandLineParser.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "protection/testing/RecordingVardenoAPI.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "restoration/testing/RecordingFileRestoration.h"
#include "service/windows/assembly/MonitorFactories.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

class MonitorFactoriesTest : public ::testing::Test {
protected:
    // The four factories bound as the build binds them, over collections the monitor takes over.
    std::unique_ptr<Monitor> Make(const std::string& recoveredFolderUtf8)
    {
        auto processes = std::make_unique<Protection::Testing::RecordingProcessInfoCollection>();
        auto vendors = std::make_unique<Protection::Testing::RecordingVendorInfoCollection>();
        // The references are taken before the call because the order in which arguments are
        // evaluated is not fixed: dereferencing the pointers there could come after they were
        // moved from. Moving a unique_ptr leaves the object at its address, so the references stay
        // valid while the monitor keeps the collections.
        auto& processesRef = *processes;
        auto& vendorsRef = *vendors;
        return MakeMonitor(L"C:\\", 2048, recoveredFolderUtf8, parser, nullptr, std::move(processes),
                           std::move(vendors), session, verifier, api, restoration,
                           MakeFileMonitorFactory(rules, restore, session, api, processesRef, vendorsRef),
                           MakeProcessMonitorFactory(rules, session, processesRef, vendorsRef, statistics, verifier, files, api),
                           MakeRegistryMonitorFactory(rules, session, api, processesRef, vendorsRef),
                           MakeStackTraceHandlerFactory(ml, telemetry));
    }

    // Declared first, so it is set up before the other members of this class and destroyed after
    // them.
    Morvane::Testing::ScopedMachineRoot root;
    Async::Testing::ManualExecutor rules;
    Async::Testing::ManualExecutor restore;
    Async::Testing::ManualExecutor ml;
    Protection::Testing::RecordingCommandLineParser parser;
    Metrics::Testing::RecordingStatisticsCollector statistics;
    Metrics::Testing::RecordingTelemetryCollector telemetry;
    // Shared with the monitor, so a test can read from this same object what the monitor wrote
    // into it.
    std::shared_ptr<Protection::Testing::RecordingSession> session =
        std::make_shared<Protection::Testing::RecordingSession>();
    std::shared_ptr<Protection::Testing::RecordingVardenoAPI> api =
        std::make_shared<Protection::Testing::RecordingVardenoAPI>();
    std::shared_ptr<Protection::Testing::RecordingSignatureVerifier> verifier =
        std::make_shared<Protection::Testing::RecordingSignatureVerifier>();
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> files =
        std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>();
    std::shared_ptr<Tervalis::Testing::RecordingFileRestoration> restoration =
        std::make_shared<Tervalis::Testing::RecordingFileRestoration>();
};

TEST_F(MonitorFactoriesTest, TheMonitorHoldsTheRealMonitorsTheFactoriesMake)
{
    auto monitor = Make("C:\\Restored");
    // A dynamic_cast of a pointer gives null for a wrong type instead of throwing, so each part is
    // reported on its own.
    EXPECT_NE(dynamic_cast<Protection::Windows::FileMonitor*>(&monitor->GetFileMonitor()), nullptr);
    EXPECT_NE(dynamic_cast<Protection::Windows::ProcessMonitor*>(&monitor->GetProcessMonitor()), nullptr);
    EXPECT_NE(dynamic_cast<Protection::Windows::RegistryMonitor*>(&monitor->GetRegistryMonitor()), nullptr);
    EXPECT_NE(dynamic_cast<Protection::MlService*>(&monitor->GetStackTraceHandler()), nullptr);
    EXPECT_TRUE(monitor->Shutdown());
}

TEST_F(MonitorFactoriesTest, TheRecoveredFilesFolderReachesTheSessionAsWideText)
{
    // The literal is split after the first \xA9 because the "c" that follows is a hex digit and
    // would be read as part of the escape. Each accented letter takes two bytes of UTF-8 and each
    // of the last two characters three, but each becomes one wide character.
    const std::pair<std::string, std::wstring> cases[] = {
        {"C:\\R\xC3\xA9" "cup\xC3\xA9r\xC3\xA9s \xE6\x96\x87\xE4\xBB\xB6", L"C:\\R\u00E9cup\u00E9r\u00E9s \u6587\u4EF6"},
        {"", L""},
    };
    for (const auto& [utf8, wide] : cases) {
        // A marker that no case expects. Without it, the empty case could pass even if the folder
        // were never handed to the session.
        session->recoveredFilesFolder = L"unset";
        auto monitor = Make(utf8);
        EXPECT_EQ(session->recoveredFilesFolder, wide) << utf8;
        // The monitor is shut down and destroyed within its own pass, so two never exist at once.
        EXPECT_TRUE(monitor->Shutdown());
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
