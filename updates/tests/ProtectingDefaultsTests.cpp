// The default documents as an installation gets them give a protecting service: file protection
// on, a suspected process ended and its files restored without waiting for the user, the users'
// documents watched, thresholds no looser than the heuristics' own initial values, and nothing
// outside the machine that the service would wait for.

#include <gtest/gtest.h>

#include "config/types/ExtendedPath.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"
#include "updates/ConfigurationUpdaters.h"
#include "updates/tests/SettingsFolder.h"

namespace Morvane::Dravik::Tervalis {
namespace {

// Whether one of the monitored paths is a local path that holds the file.
bool Watches(const std::vector<Cfg::MonitoredExtendedPath>& include, const std::string& file)
{
    const std::wstring wanted = Platform::Text::Utf8ToWide(file);
    for (const auto& monitored : include) {
        const auto* local = dynamic_cast<const Cfg::LocalPath*>(monitored.Path.get());
        if (local == nullptr) {
            continue;
        }
        std::wstring folder = Platform::Text::Utf8ToWide(local->Path);
        if (!folder.empty() && folder.back() != L'\\') {
            folder += L'\\';
        }
        if (Platform::Text::StartsWithNoCase(wanted, folder)) {
            return true;
        }
    }
    return false;
}

TEST(ProtectingDefaults, TheDefaultDocumentsEndAndUndoAnEncryptorOfTheUsersDocuments)
{
    Testing::SettingsFolder folder;
    auto updaters = CreateConfigurationUpdaters(folder.WindowsPath(), folder.Factory());
    LoadConfigurationUpdaters(updaters);
    CommitConfigurationUpdaters(updaters);

    const auto fileProtection = updaters.fileProtection->GetConfiguration();
    ASSERT_TRUE(fileProtection);
    EXPECT_TRUE(fileProtection->Enabled);
    EXPECT_TRUE(fileProtection->AutoTerminate);
    EXPECT_TRUE(fileProtection->AutoFileRestore);
    EXPECT_FALSE(fileProtection->WaitForUserAction.has_value());
    EXPECT_TRUE(Watches(fileProtection->Include, "C:\\Users\\Public\\Documents\\Demo\\doc001.txt"));
    // Suspected after more than 5 tampered files within 30 s, or sooner.
    EXPECT_LE(fileProtection->Heuristics.MaxAllowedChangeCount, 5u);
    EXPECT_GE(fileProtection->Heuristics.AccessTimeIntervalSeconds, 30u);
    EXPECT_LE(fileProtection->Heuristics.FileCreateDeleteThresholdCount, 30u);
    EXPECT_FALSE(fileProtection->CloudWhiteList.Enabled);

    const auto tervalis = updaters.tervalis->GetConfiguration();
    ASSERT_TRUE(tervalis);
    EXPECT_TRUE(tervalis->Enabled);
    EXPECT_FALSE(tervalis->Updates.Enabled);
    EXPECT_TRUE(tervalis->Updates.BaseURL.empty());
    EXPECT_FALSE(tervalis->Metrics.SendTelemetry.value_or(false));
    EXPECT_TRUE(tervalis->Metrics.TelemetryURL.empty());
    EXPECT_TRUE(tervalis->Metrics.AnalyticsURL.empty());
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
