/*
 * Exercises the handler of the settings requests against recording and fake collaborators. A
 * change copies the current service document, alters it and publishes it through serviceUpdater_;
 * the feed passes the published document to cache_, from which the read requests are answered. The
 * tests therefore check the answer code, the number of publications, the stored document and the
 * log lines together. A service document has to be published before a change can succeed, and
 * changes from several threads must not overwrite each other.
 */
#include "protocol/handler/SettingsRequests.h"

#include "common/async/Executor.h"
#include "common/encoding/Base64.h"
#include "common/logging/Logger.h"
#include "common/logging/LoggingManager.h"
#include "common/testing/FakeVolumeMachine.h"
#include "common/windows/QuotedUtf8.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "cryptomining/testing/RecordingEngine.h"
#include "protection/testing/RecordingSession.h"
#include "updates/testing/FakeXMLUpdater.h"
#include "updates/testing/RecordingGlobalUpdater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace Morvane::Dravik::Tervalis::Protocol::SettingsRequestsTests {

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protocol;
using Morvane::Testing::ScopedLogCapture;

namespace {

// Stands for the handler's subscription to the service-wide settings.
class ServiceSettingsFeed final : public UpdatableInterface<Cfg::Tervalis> {
public:
    explicit ServiceSettingsFeed(CachedSettings& cache) : cache_(cache) {}
    // Only the new document matters here; the previous one is ignored, since the cache just has to
    // hold the latest.
    void Update(std::shared_ptr<Cfg::Tervalis>, std::shared_ptr<Cfg::Tervalis> current) override
    {
        cache_.Update(current);
    }

private:
    // Not owned: the cache has to outlive the feed, which the fixture ensures by declaring cache_
    // before feed_.
    CachedSettings& cache_;
};

// Wires one SettingsRequests to its collaborators. The order of the members matters, as they are
// built from top to bottom and destroyed in reverse: machine_ needs the path of root_,
// folderRules_ needs the sources of machine_, and requests_ comes last because it is given
// everything above it.
class SettingsRequestsTest : public ::testing::Test {
protected:
    // Subscribing waits for the constructor body, when feed_ exists. From then on a published
    // document also reaches cache_.
    SettingsRequestsTest() { serviceUpdater_.Subscribe(&feed_); }

    // Moves the settings into a document of its own, so the caller's copy stays independent of
    // what was published. This is a publication too, so a test takes its baseline count after
    // calling it.
    void PublishService(Cfg::Tervalis settings)
    {
        serviceUpdater_.SetConfiguration(std::make_shared<Cfg::Tervalis>(std::move(settings)));
    }
    // Returns the shared document itself and not a copy, so tests can compare pointers to see
    // whether it was replaced.
    std::shared_ptr<Cfg::Tervalis> Service() const { return serviceUpdater_.GetConfiguration(); }
    // The tests rely on this staying unchanged when a change is refused or cannot be saved, so
    // they compare differences and not totals.
    std::size_t Publications() const { return serviceUpdater_.SetCalls(); }

    // Builds a request with a single pair whose data is the Base64 form of the JSON text. The name
    // can be replaced to reach the branch for unknown names.
    static ConfigRequest Telemetry(const std::string& json, const std::string& name = "telemetry")
    {
        return ConfigRequest{{{name, Common::Base64Encode(json)}}};
    }

    Morvane::Testing::ScopedMachineRoot root_;
    Morvane::Testing::FakeVolumeMachine machine_{root_.Path()};
    Testing::FakeXMLUpdater<Cfg::Tervalis> serviceUpdater_{"Tervalis"};
    std::shared_ptr<Protection::Testing::RecordingSession> session_ =
        std::make_shared<Protection::Testing::RecordingSession>();
    CryptominingProtection::Testing::RecordingEngine engine_;
    Testing::RecordingGlobalUpdater globalUpdater_;
    // Posted work stays queued until a thread calls Run, which only the update test arranges.
    Async::Executor updates_{"updates"};
    Logging::LoggingManager loggingManager_;
    CachedSettings cache_;
    std::recursive_mutex publishMutex_;
    ServiceSettingsFeed feed_{cache_};
    // The service's own folders, placed on the fixed disk D: so that only their own rule refuses them.
    RecoveredFolderRules folderRules_{{L"D:\\Program Files\\Morvane\\Tervalis", L"D:\\ProgramData\\Morvane\\Tervalis",
                                       L"D:\\ProgramData\\Morvane\\Tervalis\\Logs"},
                                      machine_.Sources()};
    // Declared last so that it is destroyed first, while the objects it was given still exist.
    SettingsRequests requests_{serviceUpdater_, session_,       engine_,       globalUpdater_, updates_,
                               loggingManager_, cache_,         publishMutex_, folderRules_};
};

TEST_F(SettingsRequestsTest, TelemetryDataSetsSendTelemetryOrIsRefusedWithItsLogLines)
{
    // The value of "enabled" is converted and not required to be a boolean: 0 and null give false,
    // 2 gives true, and comments in the JSON are accepted. A missing member is refused with 1,
    // unlike null. Data that cannot be decoded or parsed leaves two lines, one for the step that
    // failed and one for the telemetry config as a whole.
    const struct {
        ConfigRequest request;
        std::uint32_t result;
        std::optional<bool> sendTelemetry;  // nothing: no publication
        std::vector<std::string> errors;
    } cases[] = {
        {Telemetry(R"({"enabled": true})"), 0, true, {}},
        {Telemetry(R"({"enabled": false, "other": 1})"), 0, false, {}},
        {Telemetry(R"({"enabled": 0})"), 0, false, {}},
        {Telemetry(R"({"enabled": null})"), 0, false, {}},
        {Telemetry(R"({"enabled": 2})"), 0, true, {}},
        {Telemetry("/* agent */ {\"enabled\": true // on\n}"), 0, true, {}},
        {Telemetry(R"({})"), 1, std::nullopt, {"Failed to parse 'enabled' in telemetry config data"}},
        {ConfigRequest{{{"telemetry", ""}}}, 1, std::nullopt, {"Telemetry config data is empty!"}},
        {ConfigRequest{{{"telemetry", "=="}}}, 1, std::nullopt, {"Failed to decode data", "Failed to parse telemetry config data"}},
        {Telemetry("enabled"), 1, std::nullopt, {"Failed to parse decoded data", "Failed to parse telemetry config data"}},
        {Telemetry("5"), 1, std::nullopt, {"Failed to parse decoded data", "Failed to parse telemetry config data"}},
        // A newer agent may send names this version does not know: logged, not refused.
        {Telemetry(R"({"enabled": true})", "Telemetry"), 0, std::nullopt, {"Can't handle unknown config name 'Telemetry'!"}},
        {ConfigRequest{{}}, 0, std::nullopt, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A fresh document for each case, so that SendTelemetry starts empty and a value from the
        // previous case cannot pass for a result. The count is taken afterwards because this call
        // adds to it.
        PublishService({});
        const std::size_t before = Publications();
        ScopedLogCapture capture;
        EXPECT_EQ(requests_.Handle(cases[i].request).Result(), cases[i].result) << "case " << i;
        EXPECT_EQ(Publications() - before, cases[i].sendTelemetry ? 1u : 0u) << "case " << i;
        // Compares optionals, so a refused case must leave the setting empty and not merely false.
        EXPECT_EQ(Service()->Metrics.SendTelemetry, cases[i].sendTelemetry) << "case " << i;
        for (const std::string& error : cases[i].errors) {
            EXPECT_TRUE(capture.Contains(error)) << "case " << i << ": " << error;
        }
        // The success line goes with a publication and not with the result: an unknown name and an
        // empty request both answer 0 without it.
        EXPECT_EQ(capture.Contains("Handling of Telemetry config is successful."), cases[i].sendTelemetry.has_value())
            << "case " << i;
    }
}

TEST_F(SettingsRequestsTest, TelemetryWithoutServiceSettingsIsRefused)
{
    // PublishService is not called here, so there is no document that the change could copy.
    ScopedLogCapture capture;
    EXPECT_EQ(requests_.Handle(Telemetry(R"({"enabled": true})")).Result(), 1u);
    EXPECT_TRUE(capture.Contains("Can't set sending of telemetry since no Tvls configuration exists!"));
    EXPECT_EQ(Publications(), 0u);
}

TEST_F(SettingsRequestsTest, MalformedTelemetryThrowsAfterTheEarlierPairsWereApplied)
{
    // An array instead of an object, a text that does not convert to a boolean, and a character
    // outside the standard Base64 alphabet. These throw, whereas the undecodable "==" of the table
    // above is answered with 1.
    for (const std::string& data : {Common::Base64Encode("[1]"), Common::Base64Encode(R"({"enabled": "yes"})"),
                                     std::string("e30-")}) {
        PublishService({});
        // The pairs are applied one by one without a rollback: the first one publishes true, the
        // second one throws, and true must still be stored afterwards.
        const ConfigRequest request{{{"telemetry", Common::Base64Encode(R"({"enabled": true})")}, {"telemetry", data}}};
        EXPECT_ANY_THROW(requests_.Handle(request)) << data;
        EXPECT_EQ(Service()->Metrics.SendTelemetry, true) << data;
    }
}

TEST_F(SettingsRequestsTest, SnapshotStorageAcceptsPercentagesUpToAHundredAndWritesOnlyChanges)
{
    ScopedLogCapture capture;
    // No document exists yet, so even a valid percentage is refused.
    EXPECT_EQ(requests_.Handle(ChangeSnapshotStorageRequest{50}).Result(), 1u);
    EXPECT_TRUE(capture.Contains("Can't set snapshot storage settings since no configuration exists!"));

    Cfg::Tervalis settings;
    settings.Snapshot.SizePercent = 20;
    PublishService(settings);
    // The rows build on each other, starting from 20. 101 and the largest 32-bit value are refused
    // and leave 20; 100 is published; the second 100 answers 0 but publishes nothing; 0 is a valid
    // percentage and is published.
    const struct {
        std::uint32_t size;
        std::uint32_t result;
        std::uint32_t stored;
        std::size_t publications;
    } cases[] = {
        {101, 1, 20, 0}, {0xFFFFFFFFu, 1, 20, 0}, {100, 0, 100, 1}, {100, 0, 100, 0}, {0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        const std::size_t before = Publications();
        EXPECT_EQ(requests_.Handle(ChangeSnapshotStorageRequest{c.size}).Result(), c.result) << c.size;
        EXPECT_EQ(Service()->Snapshot.SizePercent, c.stored) << c.size;
        EXPECT_EQ(Publications() - before, c.publications) << c.size;
    }
    EXPECT_TRUE(capture.Contains("Can't set snapshot storage settings because storage size percentage is out of range"));
}

TEST_F(SettingsRequestsTest, RecoveredFilesFolderMustLieOnAFixedDriveWithoutDotElements)
{
    // Without a document the read request answers an empty folder and does not fail.
    EXPECT_EQ(requests_.Handle(GetNetworkFileProtectionSettingsRequest{}).RecoveredFilesFolder(), L"");
    {
        ScopedLogCapture capture;
        EXPECT_EQ(requests_.Handle(ChangeNetworkFileProtectionSettingsRequest{L"D:\\Recovered"}).Result(), 1u);
        EXPECT_TRUE(capture.Contains("Can't set network file protection settings since no configuration exists!"));
    }
    PublishService({});
    using namespace std::string_literals;
    // The order of the rows matters. The refused folders come first, so the stored value stays
    // empty through all of them; each accepted row then starts from the folder stored by the one
    // before. Repeating D:\Recovered publishes nothing, while D:\recovered does, because the
    // comparison is by bytes and not by the rules of the file system.
    const struct {
        // The rows with control characters use the s suffix where a zero is embedded: a plain
        // literal would be cut at the zero, and the row would test D:\Rec instead.
        std::wstring folder;
        // 3 stands for a refused folder, 1 above for a missing document. The service's own folders
        // are recognised in other case, with forward slashes and with a trailing separator. Only
        // whole path elements count, so "Tervalis Restored" next to "Tervalis" is accepted.
        std::uint32_t result;
        // The document keeps the folder as UTF-8 while the request carries wide text. The literal
        // is split after \xa9 because the c that follows is a hex digit and would be read as part
        // of the escape.
        std::optional<std::string> stored;
        std::size_t publications;
    } cases[] = {
        {L"E:\\Recovered", 3, std::nullopt, 0},             // USB disk
        {L"F:\\Recovered", 3, std::nullopt, 0},             // removable card
        {L"H:\\Recovered", 3, std::nullopt, 0},             // network share
        {L"\\\\server\\share\\Recovered", 3, std::nullopt, 0},
        {L"D:\\Recovered\\..\\Windows", 3, std::nullopt, 0},
        // Control characters: the settings file could not be written with them.
        {L"D:\\Rec\0overed"s, 3, std::nullopt, 0},
        {L"D:\\Rec\tovered"s, 3, std::nullopt, 0},
        {L"D:\\Recovered\n"s, 3, std::nullopt, 0},
        {L"D:\\Rec\x7Fovered"s, 3, std::nullopt, 0},
        // The service's own program, data and log folders, and folders inside them.
        {L"D:\\Program Files\\Morvane\\Tervalis", 3, std::nullopt, 0},
        {L"D:\\ProgramData\\Morvane\\Tervalis\\", 3, std::nullopt, 0},
        {L"d:\\programdata\\morvane\\TERVALIS\\Restored", 3, std::nullopt, 0},
        {L"D:/ProgramData/Morvane/Tervalis/Logs/Restored", 3, std::nullopt, 0},
        {L"D:\\Recovered", 0, "D:\\Recovered", 1},
        {L"D:\\Recovered", 0, "D:\\Recovered", 0},          // the current folder again
        {L"D:\\recovered", 0, "D:\\recovered", 1},          // other bytes
        {L"D:\\R\u00e9cup\u00e9r\u00e9s", 0, "D:\\R\xc3\xa9" "cup\xc3\xa9r\xc3\xa9s", 1},
        {L"D:\\ProgramData\\Morvane\\Tervalis Restored", 0, "D:\\ProgramData\\Morvane\\Tervalis Restored", 1},
    };
    for (const auto& c : cases) {
        ScopedLogCapture capture;
        const std::size_t before = Publications();
        EXPECT_EQ(requests_.Handle(ChangeNetworkFileProtectionSettingsRequest{c.folder}).Result(), c.result)
            << Logging::ToUtf8(c.folder);
        EXPECT_EQ(Service()->RecoveredFilesFolder, c.stored) << Logging::ToUtf8(c.folder);
        EXPECT_EQ(Publications() - before, c.publications) << Logging::ToUtf8(c.folder);
        if (c.result == 3) {
            EXPECT_TRUE(capture.Contains("Invalid recovered files folder: " + Common::Windows::QuotedForLog(c.folder)))
                << Logging::ToUtf8(c.folder);
        }
        // Reading the folder back covers the whole way round: wide text to UTF-8 in the document,
        // through the feed into the cache, and back to the same wide text.
        if (c.publications == 1) {
            EXPECT_TRUE(capture.Contains("Changing recovered files folder to: " + Common::Windows::QuotedForLog(c.folder)));
            EXPECT_EQ(requests_.Handle(GetNetworkFileProtectionSettingsRequest{}).RecoveredFilesFolder(), c.folder);
        }
    }
}

// A change whose settings file cannot be written (a full or read-only data folder) answers the
// route's failure and changes nothing: no publication, the same document, the same cached folder.
TEST_F(SettingsRequestsTest, AChangeThatCannotBeSavedAnswersTheFailureAndChangesNothing)
{
    Cfg::Tervalis settings;
    settings.Snapshot.SizePercent = 20;
    settings.RecoveredFilesFolder = "D:\\Recovered";
    PublishService(settings);
    // Kept so that the loop can check by pointer that the very same document is still current.
    const std::shared_ptr<Cfg::Tervalis> before = Service();
    // Must follow PublishService, which goes through the same updater and needs its write to
    // succeed.
    serviceUpdater_.SetSetConfigurationResult(false);
    const struct {
        const char* route;
        // Wrapping each call in a function lets three request types share the loop, and delays the
        // call until the log capture of its round exists.
        std::function<std::uint32_t()> change;
        std::uint32_t result;
        std::string error;
    } cases[] = {
        {"telemetry", [this] { return requests_.Handle(Telemetry(R"({"enabled": true})")).Result(); }, 1,
         "Can't set sending of telemetry since the settings could not be saved!"},
        {"snapshot size", [this] { return requests_.Handle(ChangeSnapshotStorageRequest{40}).Result(); }, 1,
         "Can't set snapshot storage settings since the settings could not be saved!"},
        {"recovered-files folder",
         [this] { return requests_.Handle(ChangeNetworkFileProtectionSettingsRequest{L"D:\\Elsewhere"}).Result(); }, 1,
         "Can't set network file protection settings since the settings could not be saved!"},
    };
    for (const auto& c : cases) {
        ScopedLogCapture capture;
        const std::size_t publications = Publications();
        EXPECT_EQ(c.change(), c.result) << c.route;
        EXPECT_TRUE(capture.Contains(c.error)) << c.route;
        EXPECT_FALSE(capture.Contains("Handling of Telemetry config is successful.")) << c.route;
        EXPECT_EQ(Publications(), publications) << c.route;
        EXPECT_EQ(Service(), before) << c.route;
        // The read request is answered from the cache, so this shows that a folder that could not
        // be saved did not get there either.
        EXPECT_EQ(requests_.Handle(GetNetworkFileProtectionSettingsRequest{}).RecoveredFilesFolder(), L"D:\\Recovered")
            << c.route;
    }
    // The handler has to alter a copy. Had it edited the shared document before the failed save,
    // the pointer would still match, but these values would have changed.
    EXPECT_FALSE(before->Metrics.SendTelemetry);
    EXPECT_EQ(before->Snapshot.SizePercent, 20u);
}

TEST_F(SettingsRequestsTest, StatesComeFromTheCachedDocumentsTheSessionAndTheEngine)
{
    // Collects the ten flags in one fixed order, so each expected list below is read by position.
    // Documents set positions 0, 1, 2, 7 and 8, the engine sets 3, and the session sets 4, 5, 6
    // and 9, counted from 0.
    auto expectStates = [this](std::vector<bool> expected, const char* step) {
        const GetStatesResponse states = requests_.Handle(GetStatesRequest{});
        const std::vector<bool> actual{states.AutoFileRestore(),      states.BackupProtectionEnabled(),
                                       states.BackupProtectionWhitelistEnabled(),
                                       states.CryptominingProtectionEnabled(), states.FileProtectionEnabled(),
                                       states.SelfDefenseEnabled(),   states.SessionEnabled(),
                                       states.MbrProtectionEnabled(), states.MlTelemetryEnabled(),
                                       states.NetworkFileProtectionEnabled()};
        EXPECT_EQ(actual, expected) << step;
    };
    // Documents that have not arrived yet, a session not started and an engine not running all
    // read as false.
    expectStates({false, false, false, false, false, false, false, false, false, false}, "nothing arrived");

    auto fileProtection = std::make_shared<Protection::Cfg::FileProtection>();
    fileProtection->AutoFileRestore = true;
    cache_.Update(fileProtection);
    auto selfDefense = std::make_shared<Protection::Cfg::SelfDefense>();
    selfDefense->BackupProtectionWhitelistEnabled = true;
    selfDefense->MBRProtectionEnabled = true;
    cache_.Update(selfDefense);
    auto ml = std::make_shared<ML::Cfg::MLAnalysis>();
    ml->CollectTelemetry = true;
    cache_.Update(ml);
    expectStates({true, false, true, false, false, false, false, true, true, false}, "documents");

    // None of this passes through the cache: the states are asked for at the time of the request.
    // File protection, position 4, stays false because starting the session does not switch it on.
    engine_.Start();
    session_->StartSession();
    session_->SetSelfDefenseEnabled(true);
    session_->SetNetworkFileProtectionEnabled(true);
    expectStates({true, false, true, true, false, true, true, true, true, true}, "session and engine");

    // A new document replaces the old one as a whole. The whitelist and MBR flags are not set in
    // it, so they fall back to false while backup protection turns true.
    selfDefense = std::make_shared<Protection::Cfg::SelfDefense>();
    selfDefense->BackupProtectionEnabled = true;
    cache_.Update(selfDefense);
    engine_.Stop();
    session_->SetFileProtectionEnabled(true);
    expectStates({true, true, false, false, true, true, true, false, true, true}, "changed again");
}

TEST_F(SettingsRequestsTest, FilesMonitoredIsTheSessionsMark)
{
    EXPECT_FALSE(requests_.Handle(GetSessionFilesMonitoringRequest{}).FilesMonitored());
    // The mark is read from the session on each request, so it shows at once after MarkFlag.
    session_->MarkFlag();
    EXPECT_TRUE(requests_.Handle(GetSessionFilesMonitoringRequest{}).FilesMonitored());
}

TEST_F(SettingsRequestsTest, UpdateAnswersBeforeThePostedCancelAndUpdateHaveRun)
{
    std::thread runner([this] { updates_.Run(); });
    std::promise<void> release;
    // Blocks the only thread of the executor until release is set, so whatever the handler posts
    // has to queue behind it. The shared future keeps the lambda copyable.
    updates_.Post([gate = release.get_future().share()] { gate.wait(); });  // the executor is busy

    requests_.Handle(UpdateRequest{});
    // Both counts can be checked without a race: the executor is still held at the gate, so a call
    // seen here could only have been made directly by Handle.
    EXPECT_EQ(globalUpdater_.CancelCalls(), 0);
    EXPECT_EQ(globalUpdater_.UpdateNowCalls(), 0);

    release.set_value();
    // This task is queued behind the handler's work, so once it has run the cancel and the update
    // are done. Stopping before that could leave them unrun.
    std::promise<void> drained;
    updates_.Post([&drained] { drained.set_value(); });
    drained.get_future().wait();
    updates_.Stop();
    // Joined before the counts are read, and before the promises used by the tasks go out of
    // scope.
    runner.join();
    EXPECT_EQ(globalUpdater_.CancelCalls(), 1);
    EXPECT_EQ(globalUpdater_.UpdateNowCalls(), 1);
}

TEST_F(SettingsRequestsTest, FlushLogsWritesWhatTheSinksHold)
{
    const std::filesystem::path folder = root_.Path() / "Logs";
    // The %N in the pattern becomes the number of the file, so the first one is tervalis.0.log,
    // which is read below.
    loggingManager_.AddSink(loggingManager_.AddFileSink(folder, "tervalis.%N.log", 1 << 20, false, std::nullopt));
    LOG_INFO << "before the flush";
    requests_.Handle(FlushLogsRequest{});
    // Read while the sink is still registered, so the text has to be in the file because of the
    // flush and not because the sink was closed.
    EXPECT_NE(Morvane::Testing::ReadFileText(folder / "tervalis.0.log").find("before the flush"), std::string::npos);
    // A heartbeat has no effect to look at here; it only has to be answered without an exception.
    EXPECT_NO_THROW(requests_.Handle(HeartbeatRequest{}));
}

// Config on the HTTP thread and a snapshot change on the service executor at the same time: each
// publishes a copy of the current document, so without one publish lock the later copy would drop
// the other's change.
TEST_F(SettingsRequestsTest, ConcurrentChangesOfTheServiceSettingsLoseNoUpdate)
{
    // Both threads need a document to copy, otherwise their changes would be refused.
    PublishService({});
    constexpr int Rounds = 1000;
    std::thread config([this] {
        // The values alternate, so each round is a real change. The last round has i = 999, which
        // is odd, and leaves false.
        for (int i = 0; i < Rounds; ++i) {
            requests_.Handle(Telemetry(i % 2 == 0 ? R"({"enabled": true})" : R"({"enabled": false})"));
        }
    });
    std::thread snapshot([this] {
        for (int i = 0; i < Rounds; ++i) {
            // Runs through 1 to 100 again and again, so neighbouring rounds differ and are not
            // skipped as unchanged. The last one is 999 % 100 + 1 = 100.
            requests_.Handle(ChangeSnapshotStorageRequest{static_cast<std::uint32_t>(i % 100 + 1)});
        }
    });
    config.join();
    snapshot.join();
    // Each field is written by one thread only, so its last value has to survive however the two
    // threads interleave.
    EXPECT_EQ(Service()->Metrics.SendTelemetry, false);
    EXPECT_EQ(Service()->Snapshot.SizePercent, 100u);
    // Compares pointers: the cache must have received the publications in the order in which the
    // updater stored them, or it would end on an older document.
    EXPECT_EQ(cache_.ServiceSettings(), Service());
}

}  // namespace

}  // namespace Morvane::Dravik::Tervalis::Protocol::SettingsRequestsTests
