// The build steps that depend on the machine (snapshot size, recovered-files folder) and those
// that turn optional settings into components (telemetry configuration path, user-action
// clean-up, log level, alert client and its sink).

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/async/Executor.h"
#include "common/async/testing/ManualTimer.h"
#include "common/logging/testing/RecordingLoggingManager.h"
#include "common/testing/LogCapture.h"
#include "common/time/Clock.h"
#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/volumes/FreeSpace.h"
#include "protocol/testing/RecordingUserAlerter.h"
#include "restoration/testing/RecordingEnvironmentInfoProvider.h"
#include "service/windows/assembly/MetricsAlertingSteps.h"
#include "service/windows/assembly/SnapshotStorage.h"
#include "service/windows/assembly/tests/ScopedVariable.h"
#include "agent_client/testing/RecordingAuthenticator.h"
#include "updates/ConfigurationUpdaters.h"
#include "updates/RecoverConfigurationFile.h"
#include "updates/tests/SettingsFolder.h"

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

namespace fs = std::filesystem;
using Morvane::Testing::ScopedLogCapture;
using Tervalis::Testing::ScopedVariable;
using Tervalis::Testing::SettingsFolder;

constexpr const char* DefaultFolder = "C:\\ProgramData\\Morvane\\Restored Network Files";

// Sets just the two values that ComputeSnapshotSize weighs against each other; the other settings
// keep their defaults.
Cfg::Tervalis SnapshotSettings(std::uint32_t maxSizeMegabytes, std::uint32_t sizePercent)
{
    Cfg::Tervalis settings;
    settings.Snapshot.MaxSizeMB = maxSizeMegabytes;
    settings.Snapshot.SizePercent = sizePercent;
    return settings;
}

TEST(ComputeSnapshotSize, TheSmallerOfTheLimitAndTheShareOfTheDrive)
{
    Morvane::Testing::ScopedMachineRoot root;
    // Gives the mapped C: drive a folder, so that the space query below has something to measure.
    fs::create_directories(*Platform::Fs::ToNativePath(L"C:\\"));
    Platform::Volumes::DiskSpace space;
    ASSERT_EQ(Platform::Volumes::GetDiskFreeSpace(L"C:\\", space), 0u);
    // Works out the expected share for the 10 percent case from the real size of the test drive:
    // total bytes, not free bytes, cut down to whole megabytes. A drive of 107374182400 bytes (100
    // GB) gives 10240.
    const auto tenthMegabytes = static_cast<std::uint64_t>(0.1 * static_cast<double>(space.totalBytes) / 1048576.0);
    // Ensures that the 512 MB limit is the smaller value in the 100 percent case below; on a tiny
    // drive the share would win and that row would fail.
    ASSERT_GT(tenthMegabytes, 512u);  // the test drive holds more than 5 GB

    // The rows let each side win once: a share of 0 percent gives 0 despite the limit of 2048, the
    // limit of 512 wins over the whole drive, and the largest 32-bit limit leaves the share as the
    // smaller value.
    const struct {
        std::uint32_t maxSizeMegabytes;
        std::uint32_t sizePercent;
        std::uint64_t expected;
        const char* sizeLine;  // nullptr: not checked
    } cases[] = {
        {2048, 0, 0, "Snapshot size will be 0GB"},
        {512, 100, 512, "Snapshot size will be 0.5GB"},      // the limit, shown divided by 1024
        {4294967295u, 10, tenthMegabytes, nullptr},          // the share of the drive
    };
    for (const auto& c : cases) {
        ScopedLogCapture capture;
        EXPECT_EQ(ComputeSnapshotSize(L"C:\\", SnapshotSettings(c.maxSizeMegabytes, c.sizePercent)), c.expected)
            << c.sizePercent;
        const auto messages = capture.Messages();
        ASSERT_EQ(messages.size(), 2u);
        // The figures depend on the machine, so only their form is matched; "e+" admits large
        // numbers printed with an exponent. In this raw string the doubled backslash is a regex
        // escape and stands for the single one in the message.
        EXPECT_TRUE(std::regex_match(messages[0], std::regex(R"(Snapshot drive C:\\ has [0-9.e+]+GB free, out of [0-9.e+]+GB)")))
            << messages[0];
        if (c.sizeLine != nullptr) {
            EXPECT_EQ(messages[1], c.sizeLine);
        }
    }
}

// The failure must come as an exception and before the line about free space, hence the check that
// nothing was logged.
TEST(ComputeSnapshotSize, ADriveWhoseSpaceCannotBeReadStopsTheBuild)
{
    Morvane::Testing::ScopedMachineRoot root;
    ScopedLogCapture capture;
    try {
        ComputeSnapshotSize(L"Q:\\", SnapshotSettings(2048, 10));
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to get disk free space");
    }
    EXPECT_TRUE(capture.Messages().empty());
}

// The service-wide settings updater of a fresh data folder, its document published, with the
// fixed drive D: and the removable drive K: in the volume table.
class RecoveredFilesFolderTest : public ::testing::Test {
protected:
    // Runs after folder_ and updaters_ are built, so the drives are added to a machine root that
    // is already in use.
    void SetUp() override
    {
        // The variable must be set by now, since a path cannot be made from a null pointer.
        const fs::path root = std::getenv("MORVANE_ROOT");
        // The number is the drive kind as Windows counts it: 3 is a fixed drive, 2 a removable
        // one. The recovered-files step accepts a folder on the first and refuses one on the
        // second.
        for (const auto& [letter, kind] : {std::pair{L'D', 3u}, std::pair{L'K', 2u}}) {
            const fs::path native = root / "drives" / std::string(1, static_cast<char>(letter));
            fs::create_directories(native);
            ASSERT_EQ(Platform::Fs::AddVolume({letter, std::wstring(L"\\Device\\Fake") + letter, native, kind}), 0u);
        }
        RecoverConfigurationFile(*updaters_.tervalis);
        // Recovery only loads the document; this commit publishes it. Without it GetConfiguration
        // would have no document to give, and Configure dereferences the result.
        updaters_.tervalis->CommitUpdate();
    }

    // Publishes (and saves) the document with the folder set or removed.
    void Configure(const std::optional<std::string>& folder)
    {
        // Changes a copy, because the published document is shared and a test may still hold it to
        // compare with later.
        auto next = std::make_shared<Cfg::Tervalis>(*updaters_.tervalis->GetConfiguration());
        next->RecoveredFilesFolder = folder;
        updaters_.tervalis->SetConfiguration(next);
    }

    // What a fresh updater reads from the file.
    std::optional<std::string> SavedFolder()
    {
        // A second set of updaters over the same folder has no memory of the first, so its answer
        // can only come from the saved file. It too must commit before its document can be read.
        auto fresh = Tervalis::CreateConfigurationUpdaters(folder_.WindowsPath(), folder_.Factory());
        EXPECT_TRUE(fresh.tervalis->LoadConfigurationFile());
        fresh.tervalis->CommitUpdate();
        return fresh.tervalis->GetConfiguration()->RecoveredFilesFolder;
    }

    // Declared before updaters_, whose initializer uses it.
    SettingsFolder folder_;
    ConfigurationUpdaters updaters_ = Tervalis::CreateConfigurationUpdaters(folder_.WindowsPath(), folder_.Factory());
};

TEST_F(RecoveredFilesFolderTest, AFolderOffAFixedDriveIsReplacedByTheDefaultAndSaved)
{
    // Four ways to miss a fixed drive: no folder set at all, which is logged as an empty name, a
    // removable drive, a network share, and a drive letter that is not in the volume table.
    const struct {
        std::optional<std::string> configured;
        const char* validateLine;
    } cases[] = {
        {std::nullopt, "Failed to validate \"\"; using default recovered files path"},
        {"K:\\Recovered", "Failed to validate \"K:\\Recovered\"; using default recovered files path"},
        {"\\\\server\\share\\Recovered", "Failed to validate \"\\\\server\\share\\Recovered\"; using default recovered files path"},
        {"Q:\\Recovered", "Failed to validate \"Q:\\Recovered\"; using default recovered files path"},
    };
    for (const auto& c : cases) {
        // Each round sets its own folder, because the round before it left the default in the
        // document.
        Configure(c.configured);
        // Held across the call to show that the step publishes a new document and leaves this one
        // unchanged.
        const auto published = updaters_.tervalis->GetConfiguration();
        ScopedLogCapture capture;
        EXPECT_EQ(SettleRecoveredFilesFolder(*updaters_.tervalis), DefaultFolder);
        EXPECT_TRUE(capture.Contains(c.validateLine)) << c.validateLine;
        // The document other threads may hold is left as it was.
        EXPECT_EQ(published->RecoveredFilesFolder, c.configured);
        EXPECT_EQ(updaters_.tervalis->GetConfiguration()->RecoveredFilesFolder, DefaultFolder);
        EXPECT_EQ(SavedFolder(), DefaultFolder);
        // The saved document is loaded again: the next commit publishes it.
        updaters_.tervalis->CommitUpdate();
        EXPECT_NE(updaters_.tervalis->GetConfiguration(), published);
        EXPECT_EQ(updaters_.tervalis->GetConfiguration()->RecoveredFilesFolder, DefaultFolder);
    }
}

TEST_F(RecoveredFilesFolderTest, AFolderOnAFixedDriveIsKeptWithoutALine)
{
    // The second folder checks that a lower-case drive letter finds the volume too, and that the
    // text comes back as written and is not normalised.
    for (const char* folder : {"D:\\Recovered", "d:\\deeper\\Recovered"}) {
        Configure(folder);
        const auto published = updaters_.tervalis->GetConfiguration();
        ScopedLogCapture capture;
        EXPECT_EQ(SettleRecoveredFilesFolder(*updaters_.tervalis), folder);
        EXPECT_FALSE(capture.ContainsSubstring("Failed to validate"));
        // Compares pointers, not contents: the very same document must still be published, so an
        // equal copy would fail here.
        EXPECT_EQ(updaters_.tervalis->GetConfiguration(), published);
    }
}

// The mapping does not follow the order of the settings (1 gives 0, 2 gives 3, 3 gives 1, 4 gives
// 2), so it cannot be reduced to arithmetic. The value 0 and those above 4 fall to level 4.
TEST(MapLogLevel, EachSettingGivesItsLevelAndAnythingElseCritical)
{
    const struct {
        std::uint32_t setting;
        int level;
    } cases[] = {{0, 4}, {1, 0}, {2, 3}, {3, 1}, {4, 2}, {5, 4}, {4294967295u, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(MapLogLevel(static_cast<Cfg::LogSeverityLevel>(c.setting)), c.level) << c.setting;
    }
}

TEST(ApplyLogLevel, TheLogManagerAndTheAuthenticatorGetTheSameLevel)
{
    const struct {
        std::uint32_t setting;
        int level;
    } cases[] = {{0, 4}, {7, 4}, {1, 0}, {4, 2}};
    for (const auto& c : cases) {
        Cfg::Tervalis settings;
        settings.LogLevel = static_cast<Cfg::LogSeverityLevel>(c.setting);
        Logging::Testing::RecordingLoggingManager logManager;
        std::string unit;
        // Starts at a value that no setting maps to, so a factory that was not called fails the
        // comparison below.
        int authenticatorLevel = -1;
        // Stands in for the authenticator factory: it notes the unit name and level it was given
        // and returns no authenticator, which ApplyLogLevel must pass back as null without using
        // it.
        auto authenticator = ApplyLogLevel(settings, logManager, [&](const std::string& name, int level) {
            unit = name;
            authenticatorLevel = level;
            return std::unique_ptr<Kesh::Auth::AuthenticatorInterface>{};
        });
        EXPECT_EQ(authenticator, nullptr);  // none is handed on as none
        EXPECT_EQ(logManager.severityFilter, c.level) << c.setting;
        EXPECT_EQ(authenticatorLevel, c.level) << c.setting;
        EXPECT_EQ(unit, "tervalis");
    }
}

TEST(QuentaTelemetryConfigPath, TheFirstExpandedPathOrAWarning)
{
    Morvane::Testing::ScopedMachineRoot root;
    // The prefix that the first case expands; joined with the sub-path it gives
    // C:\ProgramData\Quenta\telemetry.json.
    ScopedVariable variable(L"TERVALIS_TEST_QUENTA", L"C:\\ProgramData\\Quenta");
    Cfg::PathFromEnvVar present;
    present.EnvVar = "TERVALIS_TEST_QUENTA";
    present.SubPath = {"telemetry.json"};
    Cfg::PathFromEnvVar unset;
    // The test leaves this variable undefined, so the setting is present but cannot be expanded.
    // The result must be the same as for a setting that is missing.
    unset.EnvVar = "TERVALIS_TEST_UNSET";
    unset.SubPath = {"telemetry.json"};

    const struct {
        std::optional<Cfg::PathFromEnvVar> setting;
        std::optional<std::wstring> path;
        const char* line;
    } cases[] = {
        {present, L"C:\\ProgramData\\Quenta\\telemetry.json",
         "Quenta telemetry config path set at 'C:\\ProgramData\\Quenta\\telemetry.json'"},
        {std::nullopt, std::nullopt, "Quenta telemetry config file path not found in configuration"},
        {unset, std::nullopt, "Quenta telemetry config file path not found in configuration"},
    };
    for (const auto& c : cases) {
        Cfg::Metrics metrics;
        metrics.TelemetryQuentaConfigPath = c.setting;
        ScopedLogCapture capture;
        EXPECT_EQ(QuentaTelemetryConfigPath(metrics), c.path) << c.line;
        // The visitor may log its own line first (a variable that is not set).
        ASSERT_FALSE(capture.Messages().empty());
        // The step's own line comes last, so the last message is compared and not the first.
        EXPECT_EQ(capture.Messages().back(), c.line);
    }
    // Checks the severity apart from the table. With no setting there is no variable to look up,
    // so the step's warning is the first record.
    ScopedLogCapture capture;
    Cfg::Metrics metrics;
    QuentaTelemetryConfigPath(metrics);
    EXPECT_EQ(capture.Records().at(0).severity, static_cast<int>(Logging::Severity::Warning));
}

TEST(UserActionCleanUp, OnlyTheElementMakesATimerAndEachChildItsValue)
{
    Async::Executor userAction("userAction");
    using Element = Cfg::UserActionManager;
    // The second row matters most: an empty element still makes a timer, with both values left
    // unset, so "present but empty" differs from "absent".
    const struct {
        std::optional<Element> element;
        bool made;
        std::optional<std::chrono::nanoseconds> interval;
        std::optional<std::uint32_t> expiry;
    } cases[] = {
        {std::nullopt, false, std::nullopt, std::nullopt},
        {Element{}, true, std::nullopt, std::nullopt},
        {Element{.ActionExpireDurationMinutes = 1440, .CleanUpIntervalMinutes = 30}, true, std::chrono::minutes(30),
         1440u},
        {Element{.ActionExpireDurationMinutes = std::nullopt, .CleanUpIntervalMinutes = 2}, true,
         std::chrono::minutes(2), std::nullopt},
    };
    for (const auto& c : cases) {
        Cfg::Tervalis settings;
        settings.UserActionManager = c.element;
        auto cleanUp = UserActionCleanUp(settings, userAction);
        // Stops the test on a mismatch, before the block below looks into the result.
        ASSERT_EQ(cleanUp.has_value(), c.made);
        if (cleanUp) {
            EXPECT_NE(cleanUp->timer, nullptr);
            // The interval is a duration, so 30 in the settings must come out as 30 minutes and
            // not as 30 of some smaller unit; the expiry below stays a bare count of minutes.
            EXPECT_EQ(cleanUp->interval, c.interval);
            EXPECT_EQ(cleanUp->expireMinutes, c.expiry);
        }
    }
}

TEST(CreateAlertClient, OnlyTheInterruptAlerterElementMakesAClientAndTheTimerGoesEitherWay)
{
    Async::Executor client("client");
    Common::Clock clock;
    Tervalis::Testing::RecordingEnvironmentInfoProvider environment;
    Morvane::Testing::RecordingAuthenticator authenticator;
    for (const bool withElement : {false, true}) {
        Cfg::Tervalis settings;
        if (withElement) {
            settings.InterruptAlerter = Cfg::AlertClient{"127.0.0.1", 9, 60, "/alerts", 5};
        }
        // Declared before the client, so it outlives the timer that reports its own destruction
        // here.
        Async::Testing::ManualTimerState timer;
        auto alertClient = CreateAlertClient(settings, clock, client,
                                             std::make_unique<Async::Testing::ManualTimer>(timer), environment,
                                             authenticator);
        EXPECT_EQ(alertClient != nullptr, withElement);
        // The step takes ownership of the timer in both cases. Without a client to hold it, it
        // must be gone when the call returns; with one, it lives on inside the client.
        EXPECT_EQ(timer.destroyed, !withElement);

        Tervalis::Testing::RecordingUserAlerter alerter;
        // With no client the pointer is null, and the alerter's sink must then stay empty rather
        // than wrap a null client.
        InstallAlertSink(alerter, alertClient.get());
        EXPECT_EQ(static_cast<bool>(alerter.AlertSink), withElement);
    }
}

// Takes the place of a missing authenticator, so callers need no null check. Questions about
// addresses get an empty answer, while requests that need a token throw, since no value could
// stand for one.
TEST(AbsentAuthenticator, AnswersAsNotConnected)
{
    AbsentAuthenticator authenticator;
    EXPECT_EQ(authenticator.GetQuentaEndpoint(), std::nullopt);
    EXPECT_EQ(authenticator.GetRegistrationServerAddress(), std::nullopt);
    EXPECT_THROW(authenticator.GetAccessToken(), std::runtime_error);
    EXPECT_THROW(authenticator.VerifyToken("token"), std::runtime_error);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
