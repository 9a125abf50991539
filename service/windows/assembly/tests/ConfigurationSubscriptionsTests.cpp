// The configuration change callbacks over the real settings updaters and the real driver session,
// with the driver stand-in program serving the test's machine root; every other receiver is a
// recording fake writing into one shared call log, so that the order across components shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/async/testing/ManualExecutor.h"
#include "common/crypto/EncryptorFactory.h"
#include "common/testing/LogCapture.h"
#include "common/testing/SharedCallLog.h"
#include "cryptomining/providers/windows/testing/RecordingEtwController.h"
#include "cryptomining/testing/RecordingEngine.h"
#include "detection/ml/testing/RecordingMlService.h"
#include "detection/testing/RecordingCloudWhiteList.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingTelemetryCollector.h"
#include "platform/fs/PathMapping.h"
#include "protection/testing/RecordingCommandLineParser.h"
#include "protection/testing/RecordingFileMonitor.h"
#include "protection/testing/RecordingMonitor.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingRegistryMonitor.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "protection/testing/RecordingVardeno.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "protection/tests/DriverStandIn.h"
#include "protocol/testing/RecordingAlertClient.h"
#include "protocol/testing/RecordingManagementServer.h"
#include "protocol/tests/ScriptedRequestHandler.h"
#include "restoration/testing/RecordingExternalConfigReader.h"
#include "service/windows/assembly/ConfigurationSubscriptions.h"
#include "service/windows/assembly/SettingsUpdaters.h"
#include "updates/DefaultFiles.h"
#include "updates/tests/SettingsFolder.h"
#include "updates/testing/RecordingGlobalUpdater.h"
#include "updates/testing/RecordingPasswordProtector.h"

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

namespace fs = std::filesystem;
using Morvane::Testing::SharedCallLog;
using FileProtectionDocument = Protection::Cfg::FileProtection;
using SelfDefenseDocument = Protection::Cfg::SelfDefense;
using VendorProtectionDocument = Protection::Cfg::VendorProtection;

template <class Document>
const char* Tag();
template <>
const char* Tag<Cfg::Tervalis>() { return "Tervalis"; }
template <>
const char* Tag<FileProtectionDocument>() { return "FileProtection"; }
template <>
const char* Tag<SelfDefenseDocument>() { return "SelfDefense"; }
template <>
const char* Tag<VendorProtectionDocument>() { return "VendorProtection"; }
template <>
const char* Tag<ML::Cfg::MLAnalysis>() { return "MLAnalysis"; }
template <>
const char* Tag<CryptominerRules>() { return "CryptominerRules"; }
template <>
const char* Tag<Cfg::PathFilteringList>() { return "PathList"; }
template <>
const char* Tag<Cfg::HashFilteringList>() { return "HashList"; }
template <>
const char* Tag<Cfg::ConnectionFilteringList>() { return "ConnectionList"; }

// "<name>.<document>", with " empty" when the current document is empty.
std::string UpdateLine(const std::string& name, const char* tag, bool currentPresent)
{
    return name + "." + tag + (currentPresent ? "" : " empty");
}

template <class Document>
class RecordedUpdate : public UpdatableInterface<Document> {
public:
    RecordedUpdate(std::shared_ptr<SharedCallLog> log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}
    void Update(std::shared_ptr<Document>, std::shared_ptr<Document> current) override
    {
        log_->Record(UpdateLine(name_, Tag<Document>(), current != nullptr));
    }

private:
    std::shared_ptr<SharedCallLog> log_;
    std::string name_;
};

// A recording fake of a component's interface that also follows the document types.
template <class Fake, class... Documents>
class Following : public Fake, public RecordedUpdate<Documents>... {
public:
    template <class... Args>
    Following(const std::shared_ptr<SharedCallLog>& log, const std::string& name, Args&&... args)
        : Fake(std::forward<Args>(args)...), RecordedUpdate<Documents>(log, name)...
    {
    }
};

class LoggedProcessMonitor : public Protection::Testing::RecordingProcessMonitor {
public:
    explicit LoggedProcessMonitor(std::shared_ptr<SharedCallLog> log) : log_(std::move(log)) {}
    void Update(std::shared_ptr<SelfDefenseDocument>, std::shared_ptr<SelfDefenseDocument> current) override
    {
        log_->Record(UpdateLine("ProcessMonitor", "SelfDefense", current != nullptr));
    }

private:
    std::shared_ptr<SharedCallLog> log_;
};

class LoggedSignatureVerifier : public Following<Protection::Testing::RecordingSignatureVerifier, SelfDefenseDocument> {
public:
    explicit LoggedSignatureVerifier(const std::shared_ptr<SharedCallLog>& log)
        : Following(log, "SignatureVerifier"), log_(log)
    {
    }
    void ClearCache() override { log_->Record("SignatureVerifier::ClearCache"); }

private:
    std::shared_ptr<SharedCallLog> log_;
};

class LoggedVendorInfoCollection
    : public Following<Protection::Testing::RecordingVendorInfoCollection, VendorProtectionDocument> {
public:
    explicit LoggedVendorInfoCollection(const std::shared_ptr<SharedCallLog>& log)
        : Following(log, "VendorInfoCollection"), log_(log)
    {
    }
    void Clear() override { log_->Record("VendorInfoCollection::Clear"); }

private:
    std::shared_ptr<SharedCallLog> log_;
};

constexpr const wchar_t* DataFolder = L"C:\\ProgramData\\Morvane\\Tervalis";
constexpr const wchar_t* RecoveredFolder = L"C:\\ProgramData\\Morvane\\Restored Network Files";

// The storage size the test's computation gives: SizePercent hundred megabytes, at most MaxSizeMB.
std::uint64_t TestSnapshotSize(const Cfg::Tervalis& settings)
{
    return std::min<std::uint64_t>(settings.Snapshot.MaxSizeMB, std::uint64_t{settings.Snapshot.SizePercent} * 100);
}

class ConfigurationSubscriptionsTest : public Protection::Testing::DriverStandIn {
protected:
    void SetUp() override
    {
        DriverStandIn::SetUp();
        fs::create_directories(root_.Path() / "drives" / "C");
        GenerateDefaultFiles(DataFolder);
        const fs::path dataFolder = *Platform::Fs::ToNativePath(DataFolder);
        fs::create_directories(dataFolder / ".backup");
        for (const auto& entry : fs::directory_iterator(MORVANE_SETTINGS_FALLBACKS)) {
            fs::copy_file(entry.path(), dataFolder / ".backup" / entry.path().filename());
        }
        PrepareDataFolder(dataFolder);
        RegisterLibrary(VARDENO_DRIVER_API_LIBRARY);
        Serve();
        api = std::make_shared<Protection::Windows::VardenoAPI>(library_);
        session = std::make_shared<Protection::Windows::Session>(api);
        updaters = Backend::Windows::CreateConfigurationUpdaters(DataFolder, factory);
        Backend::Windows::RecoverConfiguration(updaters);
        engine.sharedLog = log;

        // What the build makes of the first reading of the service-wide settings.
        const auto settings = updaters.tervalis->GetConfiguration();
        ASSERT_TRUE(settings);
        VardenoSessionParameters parameters;
        std::memset(&parameters, 0, sizeof parameters);
        std::memcpy(parameters.storageVolume, u"C:\\", 8);
        parameters.storageSize = TestSnapshotSize(*settings);
        session->SetSessionParameters(parameters);
        ASSERT_TRUE(session->SetRecoveredFilesFolder(RecoveredFolder));
        session->SetNetworkFileProtectionEnabled(settings->NetworkFileProtection);
        session->SetFileServerProtectionEnabled(settings->FileServerProtection);
    }
    void TearDown() override
    {
        updaters = {};
        rules.close();
        while (rules.try_executing_one()) {
        }
        session.reset();
        api.reset();
        DriverStandIn::TearDown();
    }

    // Before the settings are read: the data folder as a test wants it.
    virtual void PrepareDataFolder(const fs::path& /*dataFolder*/) {}

    ConfigurationSubscriptionTargets Targets(bool withAlertClient, Protection::MonitorInterface* otherMonitor = nullptr)
    {
        return ConfigurationSubscriptionTargets{
            .requestHandler = requestHandler,
            .analyticsCollector = analytics,
            .vardeno = vardeno,
            .suspiciousProcessManager = suspicious,
            .telemetryCollector = telemetry,
            .externalConfigReader = externalConfigReader,
            .cloudWhiteList = cloudWhiteList,
            .processInfoCollection = processes,
            .signatureVerifier = verifier,
            .commandLineParser = parser,
            .alertClient = withAlertClient ? std::optional<AlertClientReceiver>(alertClient) : std::nullopt,
            .passwordProtector = passwordProtector,
            .vendorInfoCollection = vendors,
            .monitor = otherMonitor ? *otherMonitor : monitor,
            .userExclusions = userExclusions,
            .userBlackPath = userBlackPath,
            .userWhitePath = userWhitePath,
            .userBackupWhitePath = userBackupWhitePath,
            .imageBlackHash = imageBlackHash,
            .imageWhiteHash = imageWhiteHash,
            .selfDefenseImageWhiteHashes = selfDefenseImageWhiteHashes,
            .untrustedSigners = untrustedSigners,
            .userBlackConnection = userBlackConnection,
            .userWhiteConnection = userWhiteConnection,
            .session = session,
            .cryptominingEngine = engine,
            .etwController = etwController,
            .globalUpdater = globalUpdater,
            .managementServer = managementServer,
            .rulesExecutor = rules,
            .computeSnapshotSize =
                [this](const Cfg::Tervalis& settings) {
                    if (sizeUnreadable) {
                        throw std::runtime_error("no drive size");
                    }
                    return TestSnapshotSize(settings);
                },
        };
    }

    // Subscribes, publishes every document as the core's start does and runs the session work.
    void Start(bool withAlertClient = true)
    {
        SubscribeConfigurationChanges(updaters, Targets(withAlertClient));
        CommitConfigurationUpdaters(updaters);
        rules.RunPending();
    }

    // Publishes a changed copy of the service-wide settings.
    void ChangeServiceSettings(const std::function<void(Cfg::Tervalis&)>& change)
    {
        auto next = std::make_shared<Cfg::Tervalis>(*updaters.tervalis->GetConfiguration());
        change(*next);
        updaters.tervalis->SetConfiguration(next);
    }

    // The stand-in's one session, or null when it holds none.
    static nlohmann::json OnlySession()
    {
        const auto status = Status();
        if (status["sessions"].empty()) {
            return nullptr;
        }
        EXPECT_EQ(status["sessions"].size(), 1u);
        return status["sessions"][0];
    }

    std::shared_ptr<SharedCallLog> log = std::make_shared<SharedCallLog>();
    Morvane::Testing::ScopedLogCapture capture;
    Async::Testing::ManualExecutor rules;
    EncryptorFactory factory;
    ConfigurationUpdaters updaters;
    std::shared_ptr<Protection::Windows::VardenoAPI> api;
    std::shared_ptr<Protection::Windows::Session> session;
    bool sizeUnreadable = false;

    Following<Http::Testing::ScriptedRequestHandler, Cfg::Tervalis, FileProtectionDocument, SelfDefenseDocument,
              ML::Cfg::MLAnalysis, CryptominerRules>
        requestHandler{log, "RequestHandler"};
    Following<Metrics::Testing::RecordingAnalyticsCollector, Cfg::Tervalis, FileProtectionDocument,
              SelfDefenseDocument, CryptominerRules>
        analytics{log, "AnalyticsCollector"};
    Following<Protection::Testing::RecordingVardeno, FileProtectionDocument, SelfDefenseDocument> vardeno{log, "Vardeno"};
    Following<Detection::Testing::RecordingSuspiciousProcessManager, FileProtectionDocument, CryptominerRules> suspicious{
        log, "SuspiciousProcessManager"};
    Following<Metrics::Testing::RecordingTelemetryCollector, Cfg::Tervalis> telemetry{log, "TelemetryCollector"};
    Following<Tervalis::Testing::RecordingExternalConfigReader, Cfg::Tervalis> externalConfigReader{
        log, "ExternalConfigReader"};
    Following<Detection::Testing::RecordingCloudWhiteList, FileProtectionDocument> cloudWhiteList{log, "CloudWhiteList"};
    Following<Protection::Testing::RecordingProcessInfoCollection, SelfDefenseDocument> processes{
        log, "ProcessInfoCollection"};
    LoggedSignatureVerifier verifier{log};
    Following<Protection::Testing::RecordingCommandLineParser, SelfDefenseDocument> parser{log, "CommandLineParser"};
    Following<Tervalis::Testing::RecordingAlertClient, SelfDefenseDocument> alertClient{log, "AlertClient", log};
    Following<Protection::Testing::RecordingPasswordProtector, SelfDefenseDocument> passwordProtector{
        log, "PasswordProtector"};
    LoggedVendorInfoCollection vendors{log};
    Protection::Testing::RecordingMonitor monitor{
        std::make_shared<Following<Protection::Testing::RecordingFileMonitor, FileProtectionDocument,
                                   SelfDefenseDocument, VendorProtectionDocument>>(log, "FileMonitor"),
        std::make_shared<LoggedProcessMonitor>(log),
        std::make_shared<Following<Protection::Testing::RecordingRegistryMonitor, SelfDefenseDocument,
                                   VendorProtectionDocument>>(log, "RegistryMonitor"),
        std::make_shared<Following<Protection::Testing::RecordingMlService, ML::Cfg::MLAnalysis>>(
            log, "StackTraceHandler")};
    RecordedUpdate<Cfg::PathFilteringList> userExclusions{log, "UserExclusions"};
    RecordedUpdate<Cfg::PathFilteringList> userBlackPath{log, "UserBlackPath"};
    RecordedUpdate<Cfg::PathFilteringList> userWhitePath{log, "UserWhitePath"};
    RecordedUpdate<Cfg::PathFilteringList> userBackupWhitePath{log, "UserBackupWhitePath"};
    RecordedUpdate<Cfg::HashFilteringList> imageBlackHash{log, "ImageBlackHash"};
    RecordedUpdate<Cfg::HashFilteringList> imageWhiteHash{log, "ImageWhiteHash"};
    RecordedUpdate<Cfg::HashFilteringList> selfDefenseImageWhiteHashes{log, "SelfDefenseImageWhiteHashes"};
    RecordedUpdate<Cfg::HashFilteringList> untrustedSigners{log, "UntrustedSigners"};
    RecordedUpdate<Cfg::ConnectionFilteringList> userBlackConnection{log, "UserBlackConnection"};
    RecordedUpdate<Cfg::ConnectionFilteringList> userWhiteConnection{log, "UserWhiteConnection"};
    CryptominingProtection::Testing::RecordingEngine engine;
    CryptominingProtection::Providers::Windows::Testing::RecordingEtwController etwController{log};
    Tervalis::Testing::RecordingGlobalUpdater globalUpdater;
    Protocol::Testing::RecordingManagementServer managementServer{log};
};

// The rows of the table as the shared log shows them, for documents that are present.
std::vector<std::string> Row(const char* tag, const std::vector<std::string>& receivers)
{
    std::vector<std::string> lines;
    for (const auto& receiver : receivers) {
        lines.push_back(receiver.find("::") == std::string::npos ? UpdateLine(receiver, tag, true) : receiver);
    }
    return lines;
}

const std::vector<std::string> FileProtectionReceivers{"AnalyticsCollector", "RequestHandler", "Vardeno",
                                                       "CloudWhiteList", "SuspiciousProcessManager", "FileMonitor"};
const std::vector<std::string> SelfDefenseReceivers{
    "ProcessInfoCollection", "SignatureVerifier", "CommandLineParser", "AnalyticsCollector",
    "RequestHandler",        "ProcessMonitor",    "RegistryMonitor",   "Vardeno",
    "AlertClient",           "PasswordProtector", "FileMonitor"};
const std::vector<std::string> TervalisReceivers{"RequestHandler", "AnalyticsCollector", "TelemetryCollector",
                                                 "ExternalConfigReader"};

TEST_F(ConfigurationSubscriptionsTest, AtStartEveryRowRunsInCommitOrderWithTheServiceSettingsLastAndTheSessionStarts)
{
    Start();

    const auto rules = updaters.cryptominerRules->GetConfiguration();
    ASSERT_TRUE(rules);
    std::vector<std::vector<std::string>> rows{
        Row("SelfDefense", SelfDefenseReceivers),
        Row("VendorProtection",
            {"VendorInfoCollection::Clear", "FileMonitor", "RegistryMonitor", "VendorInfoCollection"}),
        Row("FileProtection", FileProtectionReceivers),
        Row("MLAnalysis", {"RequestHandler", "StackTraceHandler"}),
        Row("CryptominerRules", {"Engine::UpdateRules " + std::to_string(rules->Rule.size()) + " rule(s)",
                                 "AnalyticsCollector", "RequestHandler", "SuspiciousProcessManager"}),
        Row("HashList", {"ImageWhiteHash"}),
        Row("HashList", {"ImageBlackHash"}),
        Row("PathList", {"UserExclusions"}),
        Row("PathList", {"UserWhitePath"}),
        Row("PathList", {"UserBlackPath"}),
        Row("PathList", {"UserBackupWhitePath"}),
        Row("HashList", {"SelfDefenseImageWhiteHashes"}),
        Row("HashList", {"UntrustedSigners", "SignatureVerifier::ClearCache"}),
        Row("ConnectionList", {"UserBlackConnection"}),
        Row("ConnectionList", {"UserWhiteConnection"}),
        // The service settings as the build read them: cryptomining is started on every call.
        Row("Tervalis", {"EtwController::Start", "Engine::Start"}),
        Row("Tervalis", TervalisReceivers),
    };
    std::vector<std::string> expected;
    for (const auto& row : rows) {
        expected.insert(expected.end(), row.begin(), row.end());
    }
    EXPECT_EQ(log->Calls(), expected);
    EXPECT_EQ(globalUpdater.EnabledFlags(), std::vector<bool>{updaters.tervalis->GetConfiguration()->Updates.Enabled});

    EXPECT_TRUE(capture.Contains("Tervalis config updated: Session is enabled"));
    const auto entry = OnlySession();
    ASSERT_FALSE(entry.is_null());
    EXPECT_EQ(entry["state"], "started");
    EXPECT_EQ(entry["features"], 1 + 2 + 8) << "file protection, self-defense and network file protection";
    EXPECT_EQ(entry["parameters"]["storageSize"], 1000);
    EXPECT_EQ(entry["parameters"]["recoveredFilesFolder"], "C:\\ProgramData\\Morvane\\Restored Network Files");
}

const char* const SessionEnabled = "Tervalis config updated: Session is enabled";
const char* const SessionDisabled = "Tervalis config updated: Session is disabled";
const char* const Restarting = "Tervalis config for snapshot size is updated: Restarting driver session...";
const char* const Restarted = "Tervalis config for snapshot size is updated: Restarted driver session";

// The stored service-wide settings have Enabled clear.
class ProtectionDisabledAtStart : public ConfigurationSubscriptionsTest {
protected:
    void PrepareDataFolder(const fs::path& dataFolder) override
    {
        std::string text = Tervalis::Testing::DefaultDocumentText("tervalis.xml");
        const std::string enabled = "<Enabled>true</Enabled>";
        text.replace(text.find(enabled), enabled.size(), "<Enabled>false</Enabled>");
        Tervalis::Testing::WriteFileBytes(dataFolder / "tervalis.xml", Tervalis::Testing::EncipherSettings(text));
    }
};

TEST_F(ProtectionDisabledAtStart, TheStartLeavesTheSessionAbsent)
{
    ASSERT_FALSE(updaters.tervalis->GetConfiguration()->Enabled) << "the stored file was read";
    Start();

    EXPECT_TRUE(capture.Contains(SessionDisabled));
    EXPECT_TRUE(OnlySession().is_null());
    EXPECT_EQ(log->Calls().back(), UpdateLine("ExternalConfigReader", "Tervalis", true));
}

// Replacements of the service-wide settings after the start, as the stand-in shows them.
struct ServiceSettingsCase {
    const char* name;
    std::function<void(Cfg::Tervalis&)> change;
    std::vector<std::string> linesLogged;  // in this order
    std::vector<std::string> linesNotLogged;
    bool sessionStarted;        // else the stand-in holds no session
    std::uint64_t storageSize;  // when started
    bool sameSession;           // the session of the start is still the one
    int features;               // when started
    const char* recoveredFilesFolder = "C:\\ProgramData\\Morvane\\Restored Network Files";
};

class ServiceSettingsReplacement : public ConfigurationSubscriptionsTest,
                                   public ::testing::WithParamInterface<ServiceSettingsCase> {};

TEST_P(ServiceSettingsReplacement, SwitchesTheSessionAsTheTableSays)
{
    const auto& c = GetParam();
    Start();
    const auto started = OnlySession();
    ASSERT_FALSE(started.is_null());
    capture.Clear();

    ChangeServiceSettings(c.change);
    rules.RunPending();

    const auto messages = capture.Messages();
    auto from = messages.begin();
    for (const auto& line : c.linesLogged) {
        from = std::find(from, messages.end(), line);
        EXPECT_NE(from, messages.end()) << line;
    }
    for (const auto& line : c.linesNotLogged) {
        EXPECT_FALSE(capture.Contains(line)) << line;
    }
    const auto entry = OnlySession();
    if (!c.sessionStarted) {
        EXPECT_TRUE(entry.is_null());
        return;
    }
    ASSERT_FALSE(entry.is_null());
    EXPECT_EQ(entry["state"], "started");
    EXPECT_EQ(entry["parameters"]["storageSize"], c.storageSize);
    EXPECT_EQ(entry["features"], c.features);
    EXPECT_EQ(entry["id"] == started["id"], c.sameSession);
    EXPECT_EQ(entry["parameters"]["recoveredFilesFolder"], c.recoveredFilesFolder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceSettingsReplacement,
    ::testing::Values(
        ServiceSettingsCase{"EnabledCleared", [](Cfg::Tervalis& s) { s.Enabled = false; }, {SessionDisabled},
                            {Restarting}, false, 0, false, 0},
        ServiceSettingsCase{"EnabledUnchangedAndSet", [](Cfg::Tervalis&) {}, {SessionEnabled},
                            {Restarting, SessionDisabled}, true, 1000, true, 1 + 2 + 8},
        ServiceSettingsCase{"SizePercentChanged", [](Cfg::Tervalis& s) { s.Snapshot.SizePercent = 15; },
                            {Restarting, Restarted, SessionEnabled}, {SessionDisabled}, true, 1500, false, 1 + 2 + 8},
        ServiceSettingsCase{"MaxSizeMBAloneChanged", [](Cfg::Tervalis& s) { s.Snapshot.MaxSizeMB = 4096; }, {},
                            {Restarting}, true, 1000, true, 1 + 2 + 8},
        ServiceSettingsCase{"NetworkFileProtectionCleared", [](Cfg::Tervalis& s) { s.NetworkFileProtection = false; },
                            {}, {}, true, 1000, true, 1 + 2},
        ServiceSettingsCase{"FileServerProtectionTurnedOn", [](Cfg::Tervalis& s) { s.FileServerProtection = true; },
                            {}, {}, true, 1000, true, 1 + 2 + 8 + 16},
        // The folder reaches the session's parameters, which the restart of the size change sends.
        ServiceSettingsCase{"RecoveredFilesFolderChangedWithTheSize",
                            [](Cfg::Tervalis& s) {
                                s.RecoveredFilesFolder = "C:\\Gerettete Dätä";
                                s.Snapshot.SizePercent = 5;
                            },
                            {Restarting, Restarted}, {}, true, 500, false, 1 + 2 + 8, "C:\\Gerettete Dätä"}),
    [](const ::testing::TestParamInfo<ServiceSettingsCase>& info) { return std::string(info.param.name); });

TEST_F(ConfigurationSubscriptionsTest, NetworkFileProtectionIsSwitchedOnOnlyWhenItTurnsOn)
{
    Start();
    const auto features = [] { return OnlySession()["features"].get<int>(); };
    ASSERT_EQ(features(), 11);

    // Cleared twice: off both times. Set again: on.
    ChangeServiceSettings([](Cfg::Tervalis& s) { s.NetworkFileProtection = false; });
    EXPECT_EQ(features(), 3);
    session->SetNetworkFileProtectionEnabled(true);  // switched on behind the settings' back
    ChangeServiceSettings([](Cfg::Tervalis&) {});
    EXPECT_EQ(features(), 3) << "a flag that stays clear is switched off on every call";
    ChangeServiceSettings([](Cfg::Tervalis& s) { s.NetworkFileProtection = true; });
    EXPECT_EQ(features(), 11);
    session->SetNetworkFileProtectionEnabled(false);  // switched off behind the settings' back
    ChangeServiceSettings([](Cfg::Tervalis&) {});
    EXPECT_EQ(features(), 3) << "a flag that stays set is not switched on again";
}

TEST_F(ConfigurationSubscriptionsTest, ASnapshotSizeThatCannotBeDeterminedIsRetriedByTheNextReplacement)
{
    Start();
    const auto started = OnlySession();

    sizeUnreadable = true;
    ChangeServiceSettings([](Cfg::Tervalis& s) { s.Snapshot.SizePercent = 15; });
    rules.RunPending();
    EXPECT_EQ(capture.SeverityOf("Fail to determine snapshot size and update the driver"),
              Logging::Severity::Warning);
    EXPECT_FALSE(capture.Contains(Restarting));
    EXPECT_EQ(OnlySession()["id"], started["id"]);
    EXPECT_EQ(updaters.tervalis->GetConfiguration()->Snapshot.SizePercent, 15u) << "the published document is kept";

    sizeUnreadable = false;
    ChangeServiceSettings([](Cfg::Tervalis&) {});  // the same percentage again
    rules.RunPending();
    EXPECT_TRUE(capture.Contains(Restarted));
    EXPECT_EQ(OnlySession()["parameters"]["storageSize"], 1500);

    capture.Clear();
    ChangeServiceSettings([](Cfg::Tervalis&) {});
    rules.RunPending();
    EXPECT_FALSE(capture.Contains(Restarting)) << "applied once, the percentage is not retried";
}

TEST_F(ConfigurationSubscriptionsTest, ARestartWhileProtectionIsOffLeavesTheSessionAbsent)
{
    Start();
    ChangeServiceSettings([](Cfg::Tervalis& s) {
        s.Enabled = false;
        s.Snapshot.SizePercent = 15;
    });
    ASSERT_TRUE(rules.try_executing_one()) << "the restart";
    EXPECT_TRUE(capture.Contains(Restarted));
    EXPECT_TRUE(OnlySession().is_null()) << "not created again while the settings disable protection";
    rules.RunPending();
    EXPECT_TRUE(capture.Contains(SessionDisabled));
    EXPECT_TRUE(OnlySession().is_null());

    ChangeServiceSettings([](Cfg::Tervalis& s) { s.Enabled = true; });
    rules.RunPending();
    ASSERT_FALSE(OnlySession().is_null());
    EXPECT_EQ(OnlySession()["parameters"]["storageSize"], 1500) << "the size set while off counts from the next start";
}

TEST_F(ConfigurationSubscriptionsTest, AnEmptyFileProtectionDocumentClosesTheManagementInterfaceAndStillReachesTheRow)
{
    Start();
    log->Clear();

    updaters.fileProtection->SetConfiguration(nullptr);

    EXPECT_EQ(capture.SeverityOf("Bad file-protection configuration; service will start but will not accept any "
                                 "connetions from the monitor so that the user can be notified that the product "
                                 "should be re-installed!"),
              Logging::Severity::Fatal);
    std::vector<std::string> expected{"ManagementServer::Stop"};
    for (const auto& receiver : FileProtectionReceivers) {
        expected.push_back(UpdateLine(receiver, "FileProtection", false));
    }
    EXPECT_EQ(log->Calls(), expected);
    EXPECT_EQ(OnlySession()["features"], 2 + 8) << "file protection switched off";
}

TEST_F(ConfigurationSubscriptionsTest, AnEmptySelfDefenseDocumentClosesTheManagementInterfaceAndSkipsAnAbsentAlertClient)
{
    Start(false);
    log->Clear();

    updaters.selfDefense->SetConfiguration(nullptr);

    EXPECT_EQ(capture.SeverityOf("Bad self-defense configuration; service will start but will not accept any "
                                 "connetions from the monitor so that the user can be notified that the product "
                                 "should be re-installed!"),
              Logging::Severity::Fatal);
    std::vector<std::string> expected{"ManagementServer::Stop"};
    for (const auto& receiver : SelfDefenseReceivers) {
        if (receiver != "AlertClient") {
            expected.push_back(UpdateLine(receiver, "SelfDefense", false));
        }
    }
    EXPECT_EQ(log->Calls(), expected);
    EXPECT_EQ(OnlySession()["features"], 1 + 8) << "self-defense switched off";
}

// Replacements whose effects the shared log shows, row by row.
struct LoggedCase {
    const char* name;
    bool withAlertClient;
    std::function<void(ConfigurationUpdaters&)> replace;
    std::vector<std::string> expected;
};

template <class Document, class Updater>
void Republish(Updater& updater, const std::function<void(Document&)>& change = {})
{
    auto next = std::make_shared<Document>(*updater.GetConfiguration());
    if (change) {
        change(*next);
    }
    updater.SetConfiguration(next);
}

std::vector<std::string> WithServiceReceivers(std::vector<std::string> head)
{
    const auto tail = Row("Tervalis", TervalisReceivers);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class LoggedReplacement : public ConfigurationSubscriptionsTest, public ::testing::WithParamInterface<LoggedCase> {};

TEST_P(LoggedReplacement, ReachesTheReceiversOfItsRowInTheTablesOrder)
{
    const auto& c = GetParam();
    Start(c.withAlertClient);
    log->Clear();

    c.replace(updaters);

    EXPECT_EQ(log->Calls(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggedReplacement,
    ::testing::Values(
        LoggedCase{"CryptominingProtectionSetTwice", true,
                   [](ConfigurationUpdaters& u) { Republish<Cfg::Tervalis>(*u.tervalis); },
                   WithServiceReceivers({"EtwController::Start", "Engine::Start"})},
        LoggedCase{"CryptominingProtectionCleared", true,
                   [](ConfigurationUpdaters& u) {
                       Republish<Cfg::Tervalis>(*u.tervalis, [](Cfg::Tervalis& s) { s.CryptominingProtection = false; });
                   },
                   WithServiceReceivers({"Engine::Stop", "EtwController::Stop"})},
        LoggedCase{"AuthenticationRequiredChanged", true,
                   [](ConfigurationUpdaters& u) {
                       Republish<Cfg::Tervalis>(*u.tervalis, [](Cfg::Tervalis& s) { s.AuthenticationRequired = false; });
                   },
                   WithServiceReceivers({"ManagementServer::SetAuthenticationRequired(false)",
                                         "AlertClient::SetAuthenticationRequired(false)", "EtwController::Start",
                                         "Engine::Start"})},
        LoggedCase{"AuthenticationRequiredChangedWithoutAlertClient", false,
                   [](ConfigurationUpdaters& u) {
                       Republish<Cfg::Tervalis>(*u.tervalis, [](Cfg::Tervalis& s) { s.AuthenticationRequired = false; });
                   },
                   WithServiceReceivers(
                       {"ManagementServer::SetAuthenticationRequired(false)", "EtwController::Start", "Engine::Start"})},
        LoggedCase{"EmptyServiceSettings", true, [](ConfigurationUpdaters& u) { u.tervalis->SetConfiguration(nullptr); },
                   {UpdateLine("RequestHandler", "Tervalis", false), UpdateLine("AnalyticsCollector", "Tervalis", false),
                    UpdateLine("TelemetryCollector", "Tervalis", false),
                    UpdateLine("ExternalConfigReader", "Tervalis", false)}},
        LoggedCase{"VendorProtectionReplaced", true,
                   [](ConfigurationUpdaters& u) { Republish<VendorProtectionDocument>(*u.vendorProtection); },
                   Row("VendorProtection",
                       {"VendorInfoCollection::Clear", "FileMonitor", "RegistryMonitor", "VendorInfoCollection"})},
        LoggedCase{"EmptyVendorProtection", true,
                   [](ConfigurationUpdaters& u) { u.vendorProtection->SetConfiguration(nullptr); }, {}},
        LoggedCase{"SelfDefenseReplaced", true,
                   [](ConfigurationUpdaters& u) { Republish<SelfDefenseDocument>(*u.selfDefense); },
                   Row("SelfDefense", SelfDefenseReceivers)},
        LoggedCase{"FileProtectionReplaced", true,
                   [](ConfigurationUpdaters& u) { Republish<FileProtectionDocument>(*u.fileProtection); },
                   Row("FileProtection", FileProtectionReceivers)},
        LoggedCase{"CryptominerRulesReplaced", true,
                   [](ConfigurationUpdaters& u) {
                       Republish<CryptominerRules>(*u.cryptominerRules, [](CryptominerRules& r) { r.Rule.clear(); });
                   },
                   Row("CryptominerRules", {"Engine::UpdateRules 0 rule(s)", "AnalyticsCollector", "RequestHandler",
                                            "SuspiciousProcessManager"})},
        LoggedCase{"MachineLearningSettingsReplaced", true,
                   [](ConfigurationUpdaters& u) { Republish<ML::Cfg::MLAnalysis>(*u.mlAnalysis); },
                   Row("MLAnalysis", {"RequestHandler", "StackTraceHandler"})},
        LoggedCase{"UntrustedSignersReplaced", true,
                   [](ConfigurationUpdaters& u) { Republish<Cfg::HashFilteringList>(*u.untrustedSignersHashList); },
                   Row("HashList", {"UntrustedSigners", "SignatureVerifier::ClearCache"})},
        LoggedCase{"SelfDefenseImageWhiteHashesReplaced", true,
                   [](ConfigurationUpdaters& u) { Republish<Cfg::HashFilteringList>(*u.selfDefenseImageWhiteHashList); },
                   Row("HashList", {"SelfDefenseImageWhiteHashes"})},
        LoggedCase{"UserBackupWhitePathsReplaced", true,
                   [](ConfigurationUpdaters& u) { Republish<Cfg::PathFilteringList>(*u.userBackupWhitePathList); },
                   Row("PathList", {"UserBackupWhitePath"})},
        LoggedCase{"UserWhiteConnectionsReplaced", true,
                   [](ConfigurationUpdaters& u) { Republish<Cfg::ConnectionFilteringList>(*u.userWhiteConnectionList); },
                   Row("ConnectionList", {"UserWhiteConnection"})}),
    [](const ::testing::TestParamInfo<LoggedCase>& info) { return std::string(info.param.name); });
TEST_F(ConfigurationSubscriptionsTest, AnEmptyServiceSettingsDocumentStopsAndDeletesTheSession)
{
    Start();
    const auto flagsBefore = globalUpdater.EnabledFlags().size();

    updaters.tervalis->SetConfiguration(nullptr);
    rules.RunPending();

    EXPECT_TRUE(capture.Contains(SessionDisabled));
    EXPECT_TRUE(OnlySession().is_null());
    EXPECT_EQ(globalUpdater.EnabledFlags().size(), flagsBefore) << "the other steps are skipped";
}

TEST_F(ConfigurationSubscriptionsTest, AMonitorMemberThatDoesNotFollowItsSettingsIsAWiringFault)
{
    Protection::Testing::RecordingMonitor plain{std::make_shared<Protection::Testing::RecordingFileMonitor>(),
                                                std::make_shared<LoggedProcessMonitor>(log),
                                                std::make_shared<Protection::Testing::RecordingRegistryMonitor>(),
                                                std::make_shared<Protection::Testing::RecordingMlService>()};
    EXPECT_THROW(ConfigurationSubscriptions subscriptions(Targets(true, &plain)), std::invalid_argument);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
