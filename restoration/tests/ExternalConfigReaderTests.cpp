// The agent core's telemetry switch over the real service settings updater (its publication
// saves the enciphered settings file) and the real path extraction.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <chrono>
#include <thread>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/crypto/EncryptorFactory.h"
#include "common/crypto/SettingsKey.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/fs/PathMapping.h"
#include "protection/paths/windows/PathExtractionVisitor.h"
#include "restoration/external/ExternalConfigReader.h"
#include "updates/DefaultFiles.h"
#include "updates/DefaultXML.h"
#include "updates/TervalisUpdater.h"
#include "updates/testing/FakeUpdatable.h"

namespace Morvane::Dravik::Tervalis {
namespace {

namespace fs = std::filesystem;

const std::wstring kDataFolder = L"C:\\ProgramData\\Morvane\\Tervalis";
// Where the path extraction puts %ProgramData%\Quenta\telemetry.json.
const std::wstring kQuentaFile = L"C:\\ProgramData\\Quenta\\telemetry.json";

std::string FileText(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A data folder with the service settings published from the default document, two subscribers
// and the reader subscribed last, as the service subscribes them.
class TelemetrySwitch : public testing::Test {
protected:
    // The order matters: default files and parsed defaults first, then the callback, then
    // CommitUpdate, which makes the first publication. Both subscribers thus start each test with
    // one recorded call, and the log is emptied so that tests see just their own messages.
    TelemetrySwitch()
    {
        GenerateDefaultFiles(kDataFolder);
        std::istringstream defaults(FileText(fs::path(MORVANE_UPDATES_DEFAULTS) / "tervalis.xml"));
        EXPECT_TRUE(settings.Deserialize(defaults));
        // The reader may publish again from inside its Update. Being last, it does so when both
        // subscribers already have the outer change, so the nested publication with the switch is
        // the last they see.
        settings.SetChangeCallback([this](auto previous, auto current) {
            first.Update(previous, current);
            second.Update(previous, current);
            if (reader) {
                reader->Update(previous, current);
            }
        });
        settings.CommitUpdate();
        log.Clear();
    }

    // Replaces the reader of an earlier call; the callback finds the new one through the member.
    // An empty path means that no location is known yet. Making a reader does not read the file:
    // that takes ReadTelemetrySetting or a settings change that brings a new location.
    void MakeReader(std::optional<std::wstring> path)
    {
        reader = std::make_unique<Windows::ExternalConfigReader>(std::move(path), settings, publication,
                                                                 Protection::CreatePathExtractionVisitor);
    }

    void WriteQuentaFile(const std::string& text)
    {
        const fs::path native = *Platform::Fs::ToNativePath(kQuentaFile);
        fs::create_directories(native.parent_path());
        // The temporary stream is destroyed at the end of this statement, so the text is written
        // and the file closed before the reader opens it.
        std::ofstream(native, std::ios::binary) << text;
    }

    // The settings file as stored, deciphered.
    std::string StoredSettings()
    {
        std::ifstream file(*Platform::Fs::ToNativePath(kDataFolder + L"\\tervalis.xml"), std::ios::binary);
        // When deciphering yields nothing the result is an empty string, so a search for an
        // element in it simply fails.
        return settings.DecryptConfiguration(file, SettingsKeyText()).value_or("");
    }

    // Copies the current configuration so that the other settings survive, and sets a location
    // that extracts to kQuentaFile. Nothing is published until the caller passes the result to
    // SetConfiguration.
    std::shared_ptr<Cfg::Tervalis> WithQuentaPath()
    {
        auto changed = std::make_shared<Cfg::Tervalis>(*settings.GetConfiguration());
        Cfg::PathFromEnvVar path;
        path.EnvVar = "ProgramData";
        path.SubPath = {"Quenta\\telemetry.json"};
        changed->Metrics.TelemetryQuentaConfigPath = path;
        return changed;
    }

    Morvane::Testing::ScopedMachineRoot root;
    EncryptorFactory factory;
    TervalisUpdater settings{kDataFolder + L"\\tervalis.xml",
                             std::make_unique<DefaultXMLFile>(kDataFolder + L"\\.backup\\tervalis.xml"), factory};
    Testing::FakeUpdatable<Cfg::Tervalis> first;
    Testing::FakeUpdatable<Cfg::Tervalis> second;
    std::recursive_mutex publication;
    std::unique_ptr<Windows::ExternalConfigReader> reader;
    Morvane::Testing::ScopedLogCapture log;
};

TEST_F(TelemetrySwitch, ReadsPublishAndSaveOnlyAFileWithABooleanEnabled)
{
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no file
        // The switch value expected to be published; none means the read must neither publish nor
        // save.
        std::optional<bool> published;
        std::string logged;
    };
    const std::string missing =
        "Unable to open external config at '" + Common::Windows::QuotedForLog(kQuentaFile) + "'";
    const std::string noSwitch = "Unable to read and parse 'enabled' in quenta config";
    // The failures differ by message: text rejected as unparsable, a bare true included, and
    // parsed data without a boolean enabled, such as 0, a quoted false or an array root. A missing
    // file has a message of its own.
    const std::vector<Case> cases{
        {"enabled true after comments", "// the agent core\n{\"enabled\": /* on */ true}\n", true,
         "Setting sending of telemetry using quenta telemetry config with '1'"},
        {"enabled false", R"({"enabled": false, "other": 3})", false,
         "Setting sending of telemetry using quenta telemetry config with '0'"},
        {"a bare true root", "true", std::nullopt, "Failed to parse config data"},
        {"not JSON", "{\"enabled\": fal", std::nullopt, "Failed to parse config data"},
        {"no enabled", R"({"disabled": true})", std::nullopt, noSwitch},
        {"enabled as text", R"({"enabled": "false"})", std::nullopt, noSwitch},
        {"enabled as a number", R"({"enabled": 0})", std::nullopt, noSwitch},
        {"an array root", "[{\"enabled\": false}]", std::nullopt, noSwitch},
        {"a missing file", std::nullopt, std::nullopt, missing},
    };
    MakeReader(kQuentaFile);
    for (const Case& check : cases) {
        SCOPED_TRACE(check.what);
        const fs::path native = *Platform::Fs::ToNativePath(kQuentaFile);
        // Removes what the previous case wrote; otherwise the missing-file case would find the
        // file of the array case.
        fs::remove(native);
        if (check.file) {
            WriteQuentaFile(*check.file);
        }
        log.Clear();
        // The count grows across the cases: 1 after the fixture, then 2 and 3 after the two cases
        // that publish. Hence each case compares with its own starting count, not with a fixed
        // number.
        const std::size_t before = first.Calls().size();
        const std::string storedBefore = StoredSettings();

        reader->ReadTelemetrySetting();

        EXPECT_TRUE(log.Contains(check.logged));
        // Asks whether a value is expected, not whether it is true: the enabled false case comes
        // here as well.
        if (check.published) {
            ASSERT_EQ(first.Calls().size(), before + 1);
            EXPECT_EQ(first.Last()->Metrics.SendTelemetry, check.published);
            const std::string expected =
                std::string("<SendTelemetry>") + (*check.published ? "true" : "false") + "</SendTelemetry>";
            EXPECT_NE(StoredSettings().find(expected), std::string::npos);
        } else {
            EXPECT_EQ(first.Calls().size(), before);
            EXPECT_EQ(StoredSettings(), storedBefore);
        }
    }
}

TEST_F(TelemetrySwitch, TheSameFileReadAgainPublishesAndSavesAgain)
{
    WriteQuentaFile(R"({"enabled": false})");
    MakeReader(kQuentaFile);
    reader->ReadTelemetrySetting();
    const fs::path stored = *Platform::Fs::ToNativePath(kDataFolder + L"\\tervalis.xml");
    // With the stored file gone, the last check can pass only if the second read saves again,
    // although the switch is already false by then.
    fs::remove(stored);
    reader->ReadTelemetrySetting();
    EXPECT_EQ(first.Calls().size(), 3u);  // the first publication and two reads
    EXPECT_EQ(first.Last()->Metrics.SendTelemetry, false);
    EXPECT_NE(StoredSettings().find("<SendTelemetry>false</SendTelemetry>"), std::string::npos);
}

TEST_F(TelemetrySwitch, WithoutALocationNothingIsReadOrLogged)
{
    // The file is there and valid, so it is the missing location alone that stops the read. The
    // one recorded call is the fixture's publication.
    WriteQuentaFile(R"({"enabled": false})");
    MakeReader(std::nullopt);
    reader->ReadTelemetrySetting();
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_EQ(first.Calls().size(), 1u);
}

TEST_F(TelemetrySwitch, ASettingsChangeThatAddsTheLocationReadsAtOnceAndEverySubscriberEndsWithTheSwitch)
{
    WriteQuentaFile(R"({"enabled": true})");
    MakeReader(std::nullopt);
    // Runs the callback: both subscribers record the change, then the reader sees a new location,
    // reads the file at once and publishes the switch.
    settings.SetConfiguration(WithQuentaPath());

    EXPECT_TRUE(log.Contains("Successfully updated quenta telemetry config path from \"\" to " +
                             Common::Windows::QuotedForLog(kQuentaFile)));
    for (auto* subscriber : {&first, &second}) {
        // The change itself, then the nested publication with the switch, last.
        ASSERT_EQ(subscriber->Calls().size(), 3u);
        // Calls()[0] is the fixture's publication, [1] the change still with the default false,
        // [2] the nested publication with the true from the file.
        EXPECT_EQ(subscriber->Calls()[1].current->Metrics.SendTelemetry, std::optional<bool>(false));
        EXPECT_EQ(subscriber->Last()->Metrics.SendTelemetry, true);
        EXPECT_TRUE(subscriber->Last()->Metrics.TelemetryQuentaConfigPath.has_value());
    }
    EXPECT_EQ(settings.GetConfiguration()->Metrics.SendTelemetry, true);

    log.Clear();
    // The location is already the current one, so this adds a single call, from 3 to 4, and no
    // read follows.
    settings.SetConfiguration(WithQuentaPath());
    EXPECT_FALSE(log.ContainsSubstring("quenta"));
    EXPECT_EQ(first.Calls().size(), 4u);
}

TEST_F(TelemetrySwitch, AChangedLocationIsFollowedAndAnEqualOneIgnored)
{
    // The doubled separator makes the text differ from kQuentaFile, but it counts as the same
    // location, so no update is logged.
    MakeReader(L"C:\\ProgramData\\\\Quenta\\telemetry.json");
    WriteQuentaFile(R"({"enabled": true})");
    settings.SetConfiguration(WithQuentaPath());
    EXPECT_FALSE(log.ContainsSubstring("Successfully updated quenta telemetry config path"));

    MakeReader(L"C:\\Other\\telemetry.json");
    settings.SetConfiguration(WithQuentaPath());
    EXPECT_TRUE(log.ContainsSubstring("Successfully updated quenta telemetry config path from \"C:\\Other"));
    EXPECT_EQ(settings.GetConfiguration()->Metrics.SendTelemetry, true);
}

// A read is one more change of the settings: it waits while another thread builds and publishes
// a change under the publication lock, so neither drops the other's; a read from inside a
// publication on the thread that holds the lock takes it again.
TEST_F(TelemetrySwitch, AReadTakesThePublicationLock)
{
    ASSERT_NE(settings.GetConfiguration()->Metrics.SendTelemetry, true);
    WriteQuentaFile(R"({"enabled": true})");
    MakeReader(kQuentaFile);
    std::unique_lock held(publication);
    // Has to wait for the publication lock; the pause below gives it time to publish too early if
    // it did not.
    std::thread reading([this] { reader->ReadTelemetrySetting(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(settings.GetConfiguration()->Metrics.SendTelemetry, true) << "read while another change was under way";
    // Built from the settings before the read's change. The read has to take its own copy after
    // this publication; an earlier copy would bring back the old SizePercent and lose the 7.
    auto other = std::make_shared<Cfg::Tervalis>(*settings.GetConfiguration());
    other->Snapshot.SizePercent = 7;
    settings.SetConfiguration(std::move(other));
    // Released before the join, since the reading thread needs the lock to finish; joining first
    // would deadlock.
    held.unlock();
    reading.join();
    EXPECT_EQ(settings.GetConfiguration()->Metrics.SendTelemetry, true);
    EXPECT_EQ(settings.GetConfiguration()->Snapshot.SizePercent, 7u) << "the other change was dropped";

    // Publishing a new location while holding the lock reads the file on this thread.
    WriteQuentaFile(R"({"enabled": false})");
    MakeReader(L"C:\\Other\\telemetry.json");
    {
        std::lock_guard publishing(publication);
        settings.SetConfiguration(WithQuentaPath());
    }
    EXPECT_EQ(settings.GetConfiguration()->Metrics.SendTelemetry, false);
}

TEST_F(TelemetrySwitch, WithoutPublishedSettingsNothingIsRead)
{
    WriteQuentaFile(R"({"enabled": true})");
    // Neither deserialized nor committed, so there is no configuration for the reader to change,
    // and even a valid file has no effect.
    TervalisUpdater unpublished(kDataFolder + L"\\other.xml", std::make_unique<DefaultXMLFile>(L"C:\\none.xml"), factory);
    Windows::ExternalConfigReader early(kQuentaFile, unpublished, publication, Protection::CreatePathExtractionVisitor);
    early.ReadTelemetrySetting();
    EXPECT_TRUE(log.Contains("Tervalis config does not exists, not updating telemetry config"));
    EXPECT_EQ(unpublished.GetConfiguration(), nullptr);
}

TEST(FirstExtractedPath, IsTheFirstSubPathsPath)
{
    Morvane::Testing::ScopedMachineRoot root;
    Cfg::PathFromEnvVar path;
    path.EnvVar = "ProgramData";
    path.SubPath = {"b.json", "a.json"};
    // The order of the list decides, not the alphabet: b.json stands first.
    EXPECT_EQ(FirstExtractedPath(path, Protection::CreatePathExtractionVisitor), L"C:\\ProgramData\\b.json");
    path.SubPath.clear();
    // With no sub path the variable's folder itself is the answer, while an unset variable gives
    // no path.
    EXPECT_EQ(FirstExtractedPath(path, Protection::CreatePathExtractionVisitor), L"C:\\ProgramData");
    path.EnvVar = "MORVANE_NO_SUCH_VARIABLE";
    EXPECT_EQ(FirstExtractedPath(path, Protection::CreatePathExtractionVisitor), std::nullopt);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis
