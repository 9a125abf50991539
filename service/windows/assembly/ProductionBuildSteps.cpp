/*
 * Implements the separate steps that assemble the service, with one State object carrying what a
 * step made to the steps that follow. Steps look up earlier results there, and many of those
 * lookups throw a logic_error when the result is missing, so the calling order matters. Objects
 * are first owned by State and later moved into their final owner, while plain pointers and
 * references to them stay valid because the heap object does not move. CreateBackendCore collects
 * most of the parts and the executors, and CreateService then takes the core together with the
 * clock, the trace controller and the encryptor factory.
 */
#include "service/windows/assembly/ProductionBuildSteps.h"

#include <curl/curl.h>

#include <stdexcept>

#include "agent_client/Authenticator.h"
#include "common/async/Executor.h"
#include "common/async/Timer.h"
#include "common/crypto/EncryptorFactory.h"
#include "common/crypto/HashCalculator.h"
#include "config/xml/XmlDocument.h"
#include "common/layout/DataFolders.h"
#include "common/time/Clock.h"
#include "common/time/PosixTime.h"
#include "common/time/SettingDuration.h"
#include "detection/DetectionBuilders.h"
#include "detection/cloud/CloudWhiteList.h"
#include "detection/manager/SuspiciousProcessManager.h"
#include "http/Server.h"
#include "metrics/AnalyticsCollector.h"
#include "metrics/JsonDatabase.h"
#include "metrics/windows/GetFileSize.h"
#include "metrics/windows/StatisticsCollector.h"
#include "metrics/windows/StatisticsSerializer.h"
#include "metrics/windows/TelemetryCollector.h"
#include "platform/driver_sim/DroppedNoticesReader.h"
#include "platform/fs/PathMapping.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"
#include "protection/commandline/CommandLineParser.h"
#include "protection/driver/VardenoAPI.h"
#include "protection/paths/windows/PathExtractionVisitor.h"
#include "protection/session/Session.h"
#include "protection/session/SessionId.h"
#include "protection/signatures/CatalogueInfoExtractor.h"
#include "protection/signatures/SignatureVerifier.h"
#include "protection/suspension/ProcessFamilySuspender.h"
#include "protection/suspension/ProcessSuspender.h"
#include "protection/suspension/SuspensionRecordFile.h"
#include "protection/trust/TrustStatusChecker.h"
#include "protection/vendors/VendorInfoCollection.h"
#include "protocol/CurlClient.h"
#include "protocol/alerts/UserAlerter.h"
#include "restoration/environment/EnvironmentInfoProvider.h"
#include "restoration/external/ExternalConfigReader.h"
#include "restoration/files/FileInfoProvider.h"
#include "restoration/icons/IconExtractor.h"
#include "restoration/restore/FileRestoration.h"
#include "service/windows/BackendCore.h"
#include "service/windows/DriveNotifier.h"
#include "service/windows/DriverApiLoading.h"
#include "service/windows/PerfMonitor.h"
#include "service/windows/Service.h"
#include "service/windows/assembly/AlertClientFactory.h"
#include "service/windows/assembly/ComponentFactories.h"
#include "service/windows/assembly/ConfigurationSubscriptions.h"
#include "service/windows/assembly/CryptominingFactories.h"
#include "service/windows/assembly/EnvironmentLookups.h"
#include "service/windows/assembly/EtwControllerFactory.h"
#include "service/windows/assembly/ManagementServerFactories.h"
#include "service/windows/assembly/MetricsAlertingSteps.h"
#include "service/windows/assembly/MonitorFactories.h"
#include "service/windows/assembly/NamedExecutors.h"
#include "service/windows/assembly/ProtectionFactories.h"
#include "service/windows/assembly/RequestHandlerFactory.h"
#include "service/windows/assembly/PublishingUpdater.h"
#include "service/windows/assembly/SettingsUpdaters.h"
#include "service/windows/assembly/SnapshotStorage.h"
#include "service/windows/assembly/UpdateChannel.h"
#include "service/windows/assembly/UpdateSigningKey.h"
#include "service/windows/assembly/UserFilteringLists.h"
#include "updates/DefaultFiles.h"
#include "updates/RecoverConfigurationFile.h"
#include "updates/filtering/FilteringListManager.h"
#include "updates/filtering/OwedWithdrawals.h"
#include "common/files/FileSetReplacement.h"
#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

namespace Mining = CryptominingProtection;
namespace CoreTypes = Tervalis::Windows;

// The process-wide objects the build only lends: a shared handle that owns nothing, for the
// components that take shared ones. The owner (the backend core or the monitor) outlives them.
template <class T>
std::shared_ptr<T> Lent(T& object)
{
    // This is the aliasing constructor with an empty owner: get() gives the object, but there is
    // no control block, so destroying the last copy deletes nothing. The use count reads 0, and a
    // weak_ptr made from such a handle is expired from the start.
    return std::shared_ptr<T>(std::shared_ptr<void>{}, &object);
}

// The host's executors are the same kind as the build's own; the timers and the update channel
// need the kind itself.
Async::Executor& ConcreteExecutor(Async::ExecutorInterface& executor)
{
    // The pointer form of dynamic_cast gives null for another kind of executor, which lets the
    // next lines throw an error with a clear message in place of std::bad_cast.
    auto* concrete = dynamic_cast<Async::Executor*>(&executor);
    if (concrete == nullptr) {
        throw std::logic_error("The service executor is not an Async::Executor");
    }
    return *concrete;
}

// What an earlier step made (a smart or plain pointer); a step run out of order finds nothing.
template <class Pointer>
auto& Made(const Pointer& object, const char* what)
{
    // The test works for an optional as well as for pointers, which is how the user list
    // references are looked up. The text in what only completes the message, for example "Build
    // step out of order: no clock".
    if (!object) {
        throw std::logic_error(std::string("Build step out of order: no ") + what);
    }
    // The reference points at the object and not at the handle, so it survives a later move of a
    // unique or shared handle. For an optional the object sits inside it, and the reference is
    // const because the parameter is.
    return *object;
}

// A file in a folder of the data folder.
std::wstring DataFilePath(const std::wstring& dataFolder, std::string_view folder, std::wstring_view file)
{
    // The folder name is UTF-8 and is widened first. With folder "a" and file "b.xml" the result
    // is the data folder, then a, then b.xml.
    return Platform::Paths::JoinPath(Platform::Paths::JoinPath(dataFolder, Platform::Text::Utf8ToWide(folder)), file);
}

// A cache lifetime setting in the signed hours its cache takes: 0 stays 0 (an entry is fresh only
// until the clock moves), and a count whose nanoseconds do not fit is taken as the largest that
// does, with a warning, instead of wrapping into a negative lifetime.
std::int32_t LifetimeHours(std::string_view name, std::uint32_t hours)
{
    // The unit is one hour, so a setting of 24 gives 24 hours.
    const auto lifetime = Common::SettingDuration(name, hours, std::chrono::hours(1));
    // A signed 64-bit count of nanoseconds holds at most 2562047 whole hours, far below the 32-bit
    // limit of 2147483647, so the cast keeps the value. Casting the setting directly would turn
    // 4294967295 into -1.
    return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::hours>(lifetime).count());
}

// Turns a Windows-style path into the path the host's file system uses. A path that maps to no
// drive ends the step with a runtime_error naming it, so callers never receive an empty path in
// its place.
std::filesystem::path NativeDataPath(const std::wstring& windowsPath)
{
    auto native = Platform::Fs::ToNativePath(windowsPath);
    if (!native) {
        throw std::runtime_error("No drive holds " + Platform::Text::WideToUtf8(windowsPath));
    }
    return *native;
}

// The set of files a deployment plan puts in place, with its journal in the data folder.
FileSetReplacement PlanPlacement(const std::wstring& dataFolder)
{
    // Two steps call this, the one that creates the updaters and the one that creates the request
    // handler. Both must name the same journal: what the handler's placement leaves unfinished is
    // looked for there on the next start.
    return FileSetReplacement(
        NativeDataPath(Platform::Paths::JoinPath(dataFolder, Protocol::PolicyRequests::JournalFileName)));
}

}  // namespace

// Members are declared so that, destroyed in reverse, nothing outlives what it borrows: the
// clock, the executors and the settings updaters go last; the Monitor (owner of the process,
// vendor and performance collections) after every component that borrows those collections.
struct ProductionBuildSteps::State {
    // Many components hold a reference to this clock. CreateService moves the handle into the
    // service as one of the last acts of the build; the clock's address does not change by that.
    std::unique_ptr<Common::Clock> clock;
    // The configuration updaters are created with a reference to this factory, which later goes to
    // the service.
    std::unique_ptr<EncryptorFactory> encryptorFactory;

    // Components keep references to the executors and not to the map entries. TakeExecutor moves a
    // handle out and leaves a null entry behind, which Executor treats like a missing one.
    std::map<std::string, std::unique_ptr<Async::Executor>> executors;

    // Set by SetCurrentDirectory. Steps that build paths from it must come later, while a few
    // steps receive the folder as a parameter instead.
    std::wstring dataFolder;
    // CreateUpdaterList empties most of these handles, so steps that dereference an updater have
    // to run before it.
    ConfigurationUpdaters updaters;
    // CreateMonitor replaces this handle with a newer configuration, so a reference into the
    // settings should not be kept from one step to another.
    std::shared_ptr<Cfg::Tervalis> settings;

    std::unique_ptr<Common::PosixTime> posixTime;
    std::shared_ptr<Common::Windows::HashCalculator> hashCalculator;
    // Shared by the file information provider and the signature verifier, which is why it is
    // created with the first of them.
    std::shared_ptr<Protection::Windows::CatalogueInfoExtractor> catalogueExtractor;
    std::shared_ptr<Tervalis::Windows::IconExtractor> iconExtractor;
    std::shared_ptr<HashListHandler> untrustedSigners;
    std::unique_ptr<CommandLineParser> commandLineParser;
    std::shared_ptr<Protection::Windows::VardenoAPI> vardenoApi;
    std::shared_ptr<Protection::Windows::Session> session;
    // This serializer and the two timers below are made in one step and moved into the statistics
    // collector in another; they are null after that.
    std::unique_ptr<Metrics::Windows::StatisticsSerializer> statisticsSerializer;
    std::unique_ptr<Async::TimerInterface> graphTimer;
    std::unique_ptr<Async::TimerInterface> serializationTimer;
    std::unique_ptr<Metrics::Windows::StatisticsCollector> statisticsCollector;

    // Taken over by the Monitor at its step; plain references from then on.
    std::unique_ptr<Protection::Windows::ProcessInfoCollection> ownedProcesses;
    std::unique_ptr<Protection::VendorInfoCollection> ownedVendors;
    std::unique_ptr<Tervalis::PerfMonitor> ownedPerfMonitor;
    // Set when the collection is created and left unchanged when the monitor takes ownership, so
    // Processes() works both before and after that move.
    Protection::Windows::ProcessInfoCollection* processes = nullptr;
    Protection::VendorInfoCollection* vendors = nullptr;
    std::unique_ptr<Monitor> monitor;

    std::shared_ptr<Tervalis::Windows::FileInfoProvider> fileInfoProvider;
    std::shared_ptr<Protection::Windows::SignatureVerifier> signatureVerifier;
    std::unique_ptr<Tervalis::Windows::EnvironmentInfoProvider> environmentInfoProvider;
    std::unique_ptr<Metrics::AnalyticsCollector> analyticsCollector;
    std::unique_ptr<Metrics::Windows::TelemetryCollector> telemetryCollector;
    // Empty both before its step has run and when the configuration gives no path. The external
    // configuration reader cannot tell the two apart, so the path step has to run first.
    std::optional<std::wstring> quentaTelemetryConfigPath;
    std::unique_ptr<Tervalis::Windows::ExternalConfigReader> externalConfigReader;
    std::unique_ptr<Tervalis::Windows::DriveNotifier> driveNotifier;
    // CreateBackendCore moves the owning handle into the core, and CreateService still needs the
    // object afterwards; this pointer bridges the two.
    Tervalis::Windows::DriveNotifier* driveNotifierPointer = nullptr;
    std::shared_ptr<Tervalis::Windows::FileRestoration> fileRestoration;

    std::unique_ptr<FilteringListManager> filteringListManager;
    std::shared_ptr<HashListHandler> selfDefenseWhiteHashes;
    std::unique_ptr<Protection::Windows::TrustStatusChecker> trustStatusChecker;
    std::shared_ptr<Protection::SuspensionRecordFile> suspensionRecord;
    std::unique_ptr<Protection::Windows::ProcessFamilySuspender> processFamilySuspender;
    std::unique_ptr<Http::CloudWhiteList> cloudWhiteList;
    // Made along with the user alerter and given up to the alert client's step.
    std::unique_ptr<Async::TimerInterface> clientTimer;
    std::unique_ptr<Protocol::UserAlerter> userAlerter;
    std::unique_ptr<Protocol::UserActionManager> userActionManager;
    std::unique_ptr<Detection::SuspiciousProcessManager> suspiciousProcessManager;
    UserFilteringLists userLists;
    // An optional because the struct holds references and cannot exist before the lists do. Its
    // being empty is also the sign that the lists step has not run.
    std::optional<UserFilteringListReferences> userListReferences;
    // Taken before the lists are handed to the manager, and read again when the configuration
    // changes are subscribed.
    HashFilteringList* imageBlackHashList = nullptr;  // owned by the filtering-list manager
    HashFilteringList* imageWhiteHashList = nullptr;
    std::unique_ptr<Detection::HeuristicsEngineInterface> heuristicsEngine;
    std::unique_ptr<Protection::Windows::Vardeno> vardeno;
    std::unique_ptr<Protection::ProcessProtector> processProtector;
    std::unique_ptr<Protection::RegistryProtector> registryProtector;

    // The seven providers from here to the timer provider wait in this object between two steps.
    // The engine takes them all over, and their handles are null from then on.
    std::unique_ptr<Mining::Providers::CommandLineProvider> commandLineProvider;
    std::unique_ptr<Mining::Providers::Windows::CPUUsageProvider> cpuUsageProvider;
    std::unique_ptr<Mining::Providers::DNSProvider> dnsProvider;
    std::unique_ptr<Mining::Providers::IPv4Provider> ipv4Provider;
    std::unique_ptr<Mining::Providers::IPv6Provider> ipv6Provider;
    std::unique_ptr<Mining::Providers::PortProvider> portProvider;
    std::unique_ptr<Mining::Providers::TimerProvider> timerProvider;
    std::unique_ptr<Mining::Providers::Windows::ProcessWindowsMonitor> processWindowsMonitor;
    std::unique_ptr<Mining::Providers::Windows::EtwControllerInterface> etwController;
    std::unique_ptr<Mining::Engine> cryptominingEngine;

    std::unique_ptr<GlobalUpdaterInterface> globalUpdater;
    std::unique_ptr<Protection::PasswordProtector> passwordProtector;
    // Kept because the owning handle moves into the request handler, while the configuration
    // subscriptions still need the protector.
    Protection::PasswordProtector* passwordProtectorPointer = nullptr;  // owned by the request handler
    std::unique_ptr<Protocol::RequestHandler> requestHandler;
    // Kept for the same subscriptions, since the management server takes the owning handle before
    // they are made.
    Protocol::RequestHandler* requestHandlerPointer = nullptr;  // owned by the management server
    std::unique_ptr<Kesh::Auth::AuthenticatorInterface> authenticator;
    // Held by value so that a reference can be handed out even when no real authenticator was
    // made. Such a reference is good only as long as this State lives.
    AbsentAuthenticator absentAuthenticator;
    std::unique_ptr<Http::AlertClient> alertClient;
    std::unique_ptr<Common::PosixTimeAdjustor> posixTimeAdjustor;
    std::unique_ptr<Dravik::Http::Server> libraryServer;
    std::unique_ptr<Http::Server> managementServer;
    CoreTypes::Updaters updaterList;
    std::unique_ptr<Async::TimerInterface> coreTimer;
    std::unique_ptr<Async::TimerInterface> sessionTimer;  // on "rules", where the session is switched

    // Once the core holds them, the components shared with it are its and its components' alone.
    void ReleaseSharedComponents()
    {
        // These resets drop only this object's share of each component; one that the core or its
        // parts hold lives on. Steps that read these handles would find null afterwards, so this
        // belongs at the very end of CreateBackendCore.
        hashCalculator.reset();
        catalogueExtractor.reset();
        iconExtractor.reset();
        untrustedSigners.reset();
        session.reset();
        vardenoApi.reset();
        fileInfoProvider.reset();
        signatureVerifier.reset();
        fileRestoration.reset();
        selfDefenseWhiteHashes.reset();
    }

    // Finds an executor that was created and not yet taken. An unknown name and a name whose
    // executor was already moved out both throw, so no step can quietly attach work to an executor
    // that State no longer owns.
    Async::Executor& Executor(const std::string& name)
    {
        const auto found = executors.find(name);
        if (found == executors.end() || !found->second) {
            throw std::logic_error("Build step out of order: no executor \"" + name + "\"");
        }
        return *found->second;
    }

    std::unique_ptr<Async::ExecutorInterface> TakeExecutor(const std::string& name)
    {
        // Called only for its check. Without it, the subscript below would add a null entry for an
        // unknown name and hand out an empty handle.
        Executor(name);
        return std::move(executors[name]);
    }

    // Throws until RecoverServiceSettings has stored a configuration.
    const Cfg::Tervalis& Settings() const { return Made(settings, "service settings"); }
    Protection::Windows::ProcessInfoCollection& Processes() const
    {
        return Made(processes, "process information collection");
    }
    Protection::VendorInfoCollection& Vendors() const { return Made(vendors, "vendor information collection"); }
    Kesh::Auth::AuthenticatorInterface& Authenticator()
    {
        return authenticator ? *authenticator : absentAuthenticator;
    }
    std::wstring DataFile(std::string_view folder, std::wstring_view file) const
    {
        return DataFilePath(dataFolder, folder, file);
    }
    // The analytics, telemetry, cloud and update transports all receive this one file. The path is
    // only computed here, and the call throws when no drive holds the data folder.
    std::filesystem::path CaBundle() const
    {
        return NativeDataPath(Platform::Paths::JoinPath(dataFolder, L"certificate.pem"));
    }
};

// State is defined in this source file alone, so the header needs none of the component includes.
ProductionBuildSteps::ProductionBuildSteps() : state_(std::make_unique<State>()) {}

// Defaulted here and not in the header, because destroying the unique handle needs the complete
// State type. State's members then go in reverse order of declaration.
ProductionBuildSteps::~ProductionBuildSteps() = default;

// Has to precede the steps that take the clock; a good part of them dereference it without a check
// of their own.
void ProductionBuildSteps::CreateClock()
{
    state_->clock = std::make_unique<Common::Clock>();
}

void ProductionBuildSteps::InitializeXerces()
{
    InitializeXmlLibrary();
}

// The result is true on each normal return; a failed allocation leaves as an exception and not as
// false.
bool ProductionBuildSteps::CreateEncryptorFactory()
{
    state_->encryptorFactory = std::make_unique<EncryptorFactory>();
    return true;
}

// Belongs after CreateBackendCore, whose result is the core passed in here. The clock, the trace
// controller and the encryptor factory leave State in this call, so the steps that use them cannot
// be run again later.
std::unique_ptr<Tervalis::Windows::Service> ProductionBuildSteps::CreateService(
    Async::ExecutorInterface& serviceExecutor, std::unique_ptr<Logging::LoggingManagerInterface> logManager,
    std::unique_ptr<Tervalis::Windows::BackendCoreInterface> core,
    std::unique_ptr<Async::ExecutorInterface> logCollectorExecutor)
{
    State& s = *state_;
    // The drive notifier is already owned by the core at this point, so the service gets it by
    // reference through the kept pointer.
    return std::make_unique<Tervalis::Windows::Service>(serviceExecutor, std::move(s.clock), std::move(logManager),
                                                        std::move(core), Made(s.driveNotifierPointer, "drive notifier"),
                                                        std::move(s.etwController), std::move(s.encryptorFactory),
                                                        std::move(logCollectorExecutor));
}

void ProductionBuildSteps::CreateNamedExecutor(const std::string& name)
{
    // The qualified name is needed, since inside this method the plain one would find the method
    // itself. Using a name a second time destroys the first executor, leaving dangling any
    // reference a component took to it.
    state_->executors[name] = Windows::CreateNamedExecutor(name.c_str());
}

// Stores into the same map as CreateNamedExecutor, so later lookups do not distinguish between the
// two.
void ProductionBuildSteps::CreateExecutor(const std::string& name)
{
    state_->executors[name] = std::make_unique<Async::Executor>(name);
}

// Must come before the first curl client is made and before other threads use the library. The
// caller gets false when libcurl reports anything but CURLE_OK and has to decide whether to go on.
bool ProductionBuildSteps::InitializeCurl()
{
    return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
}

bool ProductionBuildSteps::SetCurrentDirectory(const std::wstring& dataFolder)
{
    // Stored before the directory change is tried, so the later path steps have their folder even
    // when this method returns false.
    state_->dataFolder = dataFolder;
    return Platform::Fs::SetCurrentDirectory(dataFolder) == 0;
}

void ProductionBuildSteps::GenerateDefaultFiles(const std::wstring& dataFolder)
{
    // Qualified because the method has the same name as the function it calls, which lives in the
    // enclosing Tervalis namespace.
    Tervalis::GenerateDefaultFiles(dataFolder);
}

void ProductionBuildSteps::CreateConfigurationUpdaters(const std::wstring& dataFolder)
{
    // A plan that a death or a failed rename left half in place is finished, or taken back,
    // before any document is read.
    PlanPlacement(dataFolder).FinishInterrupted();
    // The updaters keep working from the given folder and the encryptor factory, so
    // CreateEncryptorFactory has to come first or this throws.
    state_->updaters = Windows::CreateConfigurationUpdaters(dataFolder, Made(state_->encryptorFactory, "encryptor"));
}

// Handles the main settings document apart from the others, because its values steer the steps
// that follow, among them the retention setting that CopyOldConfigRetention hands out.
void ProductionBuildSteps::RecoverServiceSettings()
{
    State& s = *state_;
    RecoverConfigurationFile(Made(s.updaters.tervalis, "settings updaters"));
    // The recovered document is committed first and read afterwards, so the settings stored below
    // are taken from the updater's state after the commit.
    s.updaters.tervalis->CommitUpdate();
    s.settings = s.updaters.tervalis->GetConfiguration();
    // The result is not used; the call is there to throw at once if the updater gave no
    // configuration, in place of failing in a later step.
    Made(s.settings, "service settings");
}

void ProductionBuildSteps::CopyOldConfigRetention()
{
    // The value comes from the main settings, so RecoverServiceSettings must have run. The updater
    // collection decides which documents follow the setting.
    for (auto* updater : state_->updaters.FollowingOldConfigRetention()) {
        updater->SetRetainOldFields(state_->Settings().OldConfigRetention);
    }
}

// Covers the whole table of documents, whereas RecoverServiceSettings deals with the main one
// alone.
void ProductionBuildSteps::RecoverConfiguration()
{
    RecoverConfigurationFiles(state_->updaters.InTableOrder());
}

void ProductionBuildSteps::CreateCommandLineParser()
{
    state_->commandLineParser = std::make_unique<CommandLineParser>();
}

void ProductionBuildSteps::CreateProcessInfoCollection()
{
    State& s = *state_;
    s.ownedProcesses = Windows::CreateProcessInfoCollection(Made(s.clock, "clock"));
    // The plain pointer is taken while the handle is still filled, since CreateMonitor empties it.
    s.processes = s.ownedProcesses.get();
}

// Also makes the two extractors that the provider shares. The catalogue extractor is used again by
// the signature verifier, the icon extractor by the request handler.
void ProductionBuildSteps::CreateFileInfoProvider()
{
    State& s = *state_;
    s.catalogueExtractor = std::make_shared<Protection::Windows::CatalogueInfoExtractor>();
    s.iconExtractor = std::make_shared<Tervalis::Windows::IconExtractor>();
    // The settings supply the lifetime of cached entries: a FileInfoTTLHours of 24 reaches the
    // provider as 24, and 0 reaches it as 0.
    s.fileInfoProvider = std::make_shared<Tervalis::Windows::FileInfoProvider>(
        *s.clock, LifetimeHours("FileInfoTTLHours", s.Settings().Cache.FileInfoTTLHours), s.catalogueExtractor,
        s.iconExtractor);
}

// Needs the process collection and the file information provider. Only the former is checked here,
// so the order of the provider's step has to be kept by the caller.
void ProductionBuildSteps::CreateSignatureVerifier()
{
    State& s = *state_;
    // Created by this step, then also registered as a subscription target, so that later
    // configuration changes reach the same object the verifier holds.
    s.untrustedSigners = CreateHashListHandler();
    s.signatureVerifier = std::make_shared<Protection::Windows::SignatureVerifier>(
        *s.clock, LifetimeHours("SignatureVerifierTTLHours", s.Settings().Cache.SignatureVerifierTTLHours), s.Processes(),
        s.catalogueExtractor, s.fileInfoProvider, s.untrustedSigners);
}

void ProductionBuildSteps::CreateHashCalculator()
{
    state_->hashCalculator = std::make_shared<Common::Windows::HashCalculator>();
}

void ProductionBuildSteps::CreatePosixTime()
{
    state_->posixTime = std::make_unique<Common::PosixTime>();
}

void ProductionBuildSteps::CreateEnvironmentInfoProvider()
{
    State& s = *state_;
    // Stays empty when the settings have no plan, which is different from passing an empty text.
    // The provider takes wide text, so a present value is converted from UTF-8.
    boost::optional<std::wstring> planId;
    if (s.Settings().PlanId) {
        planId = Platform::Text::Utf8ToWide(*s.Settings().PlanId);
    }
    s.environmentInfoProvider =
        std::make_unique<Tervalis::Windows::EnvironmentInfoProvider>(s.fileInfoProvider, std::move(planId));
}

// Gathers more earlier results than most steps: the time source, file information, hashes,
// signatures, processes and environment. The timer and the collector are given the same
// "analytics" executor.
void ProductionBuildSteps::CreateAnalyticsCollector()
{
    State& s = *state_;
    Async::Executor& analytics = s.Executor("analytics");
    auto timer = std::make_unique<Async::Timer>(analytics);
    auto database = std::make_unique<Metrics::JsonDatabase>(s.DataFile(Layout::StatisticsFolderName, L"analytics.json"));
    const Cfg::Metrics& metrics = s.Settings().Metrics;
    // The interval setting counts minutes, so 15 becomes a duration of 15 minutes before it
    // reaches the collector.
    s.analyticsCollector = std::make_unique<Metrics::AnalyticsCollector>(
        analytics, Made(s.posixTime, "POSIX time"), std::move(database), s.fileInfoProvider, s.hashCalculator,
        s.signatureVerifier, std::move(timer), s.Processes(), Made(s.environmentInfoProvider, "environment"),
        Common::SettingDuration("AnalyticsSendingIntervalMinutes", metrics.AnalyticsSendingIntervalMinutes,
                                std::chrono::minutes(1), std::chrono::minutes(1)),
        metrics.AnalyticsURL,
        Metrics::Windows::GetFileSize, 3000, Metrics::AnalyticsTransport{s.CaBundle()});
}

// Makes the collector that the monitor's stack-trace handler refers to later, so this step has to
// precede CreateMonitor.
void ProductionBuildSteps::CreateTelemetryCollector()
{
    State& s = *state_;
    Async::Executor& telemetry = s.Executor("telemetry");
    const Cfg::Metrics& metrics = s.Settings().Metrics;
    Metrics::Windows::TelemetryTransport transport;
    transport.caBundle = s.CaBundle();
    // The interval setting counts seconds here. The collector wants a shared handle to the
    // processes, but the collection has a single owner, so it gets a lent handle that does not
    // prolong the collection's life.
    s.telemetryCollector = std::make_unique<Metrics::Windows::TelemetryCollector>(
        telemetry, std::make_unique<Async::Timer>(telemetry),
        Common::SettingDuration("TelemetrySendingIntervalSeconds", metrics.TelemetrySendingIntervalSeconds,
                                std::chrono::seconds(1), std::chrono::seconds(1)),
        metrics.TelemetryURL,
        metrics.TelemetryBatchSize, Lent<Protection::ProcessInfoCollectionInterface>(s.Processes()),
        s.hashCalculator, 3000, std::move(transport));
}

void ProductionBuildSteps::SetQuentaTelemetryConfigPath()
{
    state_->quentaTelemetryConfigPath = QuentaTelemetryConfigPath(state_->Settings().Metrics);
}

void ProductionBuildSteps::CreateExternalConfigReader()
{
    State& s = *state_;
    // The path may be empty, and it is passed on that way. The reader is also given the main
    // settings updater and the publication object; both are dereferenced directly, so the updaters
    // must exist.
    s.externalConfigReader = std::make_unique<Tervalis::Windows::ExternalConfigReader>(
        s.quentaTelemetryConfigPath, *s.updaters.tervalis, *s.updaters.publication,
        Protection::CreatePathExtractionVisitor);
}

// Makes the driver API before the session, because the session is built on it. Both are shared
// with the suspender, the restoration and the monitor's parts.
void ProductionBuildSteps::CreateSession()
{
    State& s = *state_;
    s.vardenoApi = std::make_shared<Protection::Windows::VardenoAPI>(Tervalis::DriverApiLibrary());
    s.session = std::make_shared<Protection::Windows::Session>(
        s.vardenoApi, std::make_shared<Platform::DriverSim::DroppedNoticesReader>());
}

// Prepares three parts for CreateStatisticsCollector, with both timers on the "statistics"
// executor that the collector itself uses. The file's folder comes from the parameter and not from
// the stored data folder.
void ProductionBuildSteps::CreateStatisticsSerializer(const std::wstring& dataFolder)
{
    State& s = *state_;
    Async::Executor& statistics = s.Executor("statistics");
    s.statisticsSerializer = std::make_unique<Metrics::Windows::StatisticsSerializer>(
        DataFilePath(dataFolder, Layout::StatisticsFolderName, L"statistics.xml"));
    s.graphTimer = std::make_unique<Async::Timer>(statistics);
    s.serializationTimer = std::make_unique<Async::Timer>(statistics);
}

void ProductionBuildSteps::CreateStatisticsCollector()
{
    State& s = *state_;
    const Cfg::Metrics& metrics = s.Settings().Metrics;
    // The serializer and the timers are moved in without a check, so CreateStatisticsSerializer
    // must have run directly or at some point before. Both intervals are settings in seconds: 60
    // becomes one minute.
    s.statisticsCollector = std::make_unique<Metrics::Windows::StatisticsCollector>(
        s.Executor("statistics"), Made(s.posixTime, "POSIX time"), s.session, std::move(s.statisticsSerializer),
        std::move(s.graphTimer),
        Common::SettingDuration("GraphUpdateIntervalSeconds", metrics.GraphUpdateIntervalSeconds,
                                std::chrono::seconds(1), std::chrono::seconds(1)),
        std::move(s.serializationTimer),
        Common::SettingDuration("StatisticsSerializationIntervalSeconds", metrics.StatisticsSerializationIntervalSeconds,
                                std::chrono::seconds(1), std::chrono::seconds(1)));
}

void ProductionBuildSteps::RegisterFirstSettingsEvent()
{
    State& s = *state_;
    auto& statistics = Made(s.statisticsCollector, "statistics collector");
    // Both conditions are needed. With no events and protection enabled, one ENABLED event is
    // registered; with one event or more already present, or with protection disabled, nothing is
    // added.
    if (statistics.GetEventsCount() == 0 && s.Settings().Enabled) {
        statistics.RegisterEventSettings(Statistics::SettingsName::FILE_PROTECTION,
                                         Statistics::SettingsStatus::ENABLED);
    }
}

void ProductionBuildSteps::CreateDriveNotifier(Async::ExecutorInterface& serviceExecutor)
{
    State& s = *state_;
    s.driveNotifier = std::make_unique<Tervalis::Windows::DriveNotifier>(serviceExecutor, s.session,
                                                                         s.Settings().RemovableDriveProtection);
    // Taken before CreateBackendCore moves the handle away; CreateService reads it.
    s.driveNotifierPointer = s.driveNotifier.get();
}

void ProductionBuildSteps::CreatePerfMonitor()
{
    State& s = *state_;
    // This CPU information object belongs to the performance monitor. The cryptomining step makes
    // another one of its own.
    s.ownedPerfMonitor = std::make_unique<Tervalis::PerfMonitor>(s.Executor("perf"), CreateCPUInfo());
}

void ProductionBuildSteps::CreateVendorInfoCollection()
{
    State& s = *state_;
    s.ownedVendors = std::make_unique<Protection::VendorInfoCollection>();
    // Same arrangement as for the processes: the monitor becomes the owner, and this pointer stays
    // usable after that.
    s.vendors = s.ownedVendors.get();
}

// Runs on the "restore" executor and needs the session, the driver API and both collectors. It has
// to come before CreateMonitor, which passes the result on.
void ProductionBuildSteps::CreateFileRestoration()
{
    State& s = *state_;
    s.fileRestoration = std::make_shared<Tervalis::Windows::FileRestoration>(
        s.Executor("restore"), s.session, s.vardenoApi, Made(s.analyticsCollector, "analytics collector"),
        Made(s.statisticsCollector, "statistics collector"), *s.clock);
}

// Turns the prepared parts into the monitor, which takes over the process, vendor and performance
// collections. From here on State reaches the first two through its plain pointers alone.
void ProductionBuildSteps::CreateMonitor()
{
    State& s = *state_;
    const std::wstring snapshotVolume = GetSystemFolderPath();
    // Computed from the settings as they are before the recovery folder is settled on the next
    // line.
    const std::uint64_t snapshotSize = ComputeSnapshotSize(snapshotVolume, s.Settings());
    const std::string recoveredFilesFolder = SettleRecoveredFilesFolder(*s.updaters.tervalis);
    // Settling the folder works on the updater and can change its configuration, so the settings
    // are read again; otherwise the later steps would go on with the older copy.
    s.settings = s.updaters.tervalis->GetConfiguration();
    LOG_INFO << "Files in network shares will be recovered to " << recoveredFilesFolder;

    // These three references point at the objects themselves, so the factories below can hold them
    // while the owning handles are moved away in the same call.
    auto& statistics = Made(s.statisticsCollector, "statistics collector");
    auto& processes = s.Processes();
    auto& vendors = s.Vendors();
    // Needs the "rules", "restore" and "ml" executors and the telemetry collector; a missing one
    // throws while the arguments are evaluated.
    s.monitor = MakeMonitor(
        snapshotVolume, snapshotSize, recoveredFilesFolder, Made(s.commandLineParser, "command-line parser"),
        std::move(s.ownedPerfMonitor), std::move(s.ownedProcesses), std::move(s.ownedVendors), s.session,
        s.signatureVerifier, s.vardenoApi, s.fileRestoration,
        MakeFileMonitorFactory(s.Executor("rules"), s.Executor("restore"), s.session, s.vardenoApi, processes,
                               vendors),
        MakeProcessMonitorFactory(s.Executor("rules"), s.session, processes, vendors, statistics, s.signatureVerifier,
                                  s.fileInfoProvider, s.vardenoApi),
        MakeRegistryMonitorFactory(s.Executor("rules"), s.session, s.vardenoApi, processes, vendors),
        MakeStackTraceHandlerFactory(s.Executor("ml"), Made(s.telemetryCollector, "telemetry collector")));
}

void ProductionBuildSteps::SetSessionProtectionSwitches()
{
    State& s = *state_;
    // The session is checked once here, which also covers the plain use on the next line.
    Made(s.session, "session").SetNetworkFileProtectionEnabled(s.Settings().NetworkFileProtection);
    s.session->SetFileServerProtectionEnabled(s.Settings().FileServerProtection);
}

// Makes two further objects that the checker depends on and that later steps share: the
// filtering-list manager and the handler for the self-defense hashes, which Vardeno and the
// subscriptions receive too.
void ProductionBuildSteps::CreateTrustStatusChecker()
{
    State& s = *state_;
    s.filteringListManager = std::make_unique<FilteringListManager>();
    s.selfDefenseWhiteHashes = CreateHashListHandler();
    s.trustStatusChecker = std::make_unique<Protection::Windows::TrustStatusChecker>(
        *s.filteringListManager, s.Processes(), s.signatureVerifier, s.selfDefenseWhiteHashes, s.fileInfoProvider);
}

// Needs the stored data folder, the session and the trust status checker. The suspension record
// made here is later given to the user action manager and the suspicious process manager as well,
// so all of them note to one record.
void ProductionBuildSteps::CreateProcessFamilySuspender()
{
    State& s = *state_;
    s.suspensionRecord = std::make_shared<Protection::SuspensionRecordFile>(
        NativeDataPath(Platform::Paths::JoinPath(s.dataFolder, Protection::SuspensionRecordFile::FileName)));
    // The session the record's entries belong to: the first creation tells whether it took it over.
    if (const auto earlier = s.suspensionRecord->EarlierSession()) {
        // Text that does not parse as a session identifier is passed over: the session then simply
        // gets no earlier one, and the build goes on.
        if (const auto id = Protection::ParseSessionIdText(*earlier)) {
            Made(s.session, "session").SetEarlierSession(*id);
        }
    }
    // Suspends single processes. The family suspender below becomes its only owner and builds on
    // it.
    auto suspender = std::make_unique<Protection::Windows::ProcessSuspender>(
        s.session, s.vardenoApi, 5000, s.Processes(), nullptr, s.suspensionRecord);
    s.processFamilySuspender = std::make_unique<Protection::Windows::ProcessFamilySuspender>(
        std::move(suspender), s.Processes(), Made(s.trustStatusChecker, "trust status checker"), s.fileInfoProvider);
}

void ProductionBuildSteps::CreateCloudWhiteList()
{
    State& s = *state_;
    Async::Executor& cloud = s.Executor("cloud");
    auto client = std::make_unique<Http::CurlClient>(cloud, s.CaBundle());
    // The client and the timer use the same "cloud" executor, and the white list owns both.
    s.cloudWhiteList =
        std::make_unique<Http::CloudWhiteList>(*s.clock, std::make_unique<Async::Timer>(cloud), std::move(client));
}

// Also makes the timer for the alert client. It is kept in State, because that client is created
// only after the authenticator.
void ProductionBuildSteps::CreateUserAlerter()
{
    State& s = *state_;
    Async::Executor& client = s.Executor("client");
    s.clientTimer = std::make_unique<Async::Timer>(client);
    // The alerter receives a function and not a timer, so it can ask for a new one whenever it
    // needs it. The lambda refers to the executor object itself, which keeps its address when
    // CreateBackendCore hands it to the core.
    s.userAlerter = std::make_unique<Protocol::UserAlerter>(
        [&client]() -> std::unique_ptr<Async::TimerInterface> { return std::make_unique<Async::Timer>(client); },
        s.Processes());
}

void ProductionBuildSteps::CreateUserActionManager()
{
    State& s = *state_;
    // The qualified name reaches the free function, which this method would otherwise hide. The
    // record passed last is the one the suspender writes to.
    s.userActionManager = Windows::CreateUserActionManager(
        s.Settings(), *s.clock, s.Executor("userAction"), s.Processes(),
        Made(s.processFamilySuspender, "process family suspender"), Made(s.analyticsCollector, "analytics collector"),
        Made(s.statisticsCollector, "statistics collector"), s.suspensionRecord);
}

// The widest consumer of earlier results in the detection part. The plain dereferences concern
// objects that CreateUserActionManager and the trust checker's step already depended on.
void ProductionBuildSteps::CreateSuspiciousProcessManager(Async::ExecutorInterface& serviceExecutor)
{
    State& s = *state_;
    // The process monitor is fetched from the finished monitor, which is why CreateMonitor has to
    // come first.
    s.suspiciousProcessManager = std::make_unique<Detection::SuspiciousProcessManager>(
        Made(s.userAlerter, "user alerter"), s.Processes(), s.fileInfoProvider, *s.processFamilySuspender,
        Made(s.monitor, "monitor").GetProcessMonitor(), *s.analyticsCollector, *s.statisticsCollector,
        Made(s.cloudWhiteList, "cloud white list"), Made(s.userActionManager, "user action manager"),
        s.hashCalculator, serviceExecutor, std::make_unique<Protection::Windows::PathExtractionVisitor>(), *s.clock,
        *s.filteringListManager, s.fileRestoration, s.suspensionRecord);
}

// Creates the lists and ties them to the driver monitor, the trust checker and the detection, then
// hands them to the filtering-list manager. Later steps work with the references and pointers
// saved at the end.
void ProductionBuildSteps::CreateUserFilteringLists()
{
    State& s = *state_;
    s.userLists = Windows::CreateUserFilteringLists(
        Made(s.monitor, "monitor"), *s.trustStatusChecker, Made(s.suspiciousProcessManager, "suspicious processes"),
        s.Processes(), s.processFamilySuspender->ProcessOnly(), s.fileInfoProvider, s.signatureVerifier,
        *s.statisticsCollector);
    // What the user lists owe the driver outlives the run: the next session start withdraws it.
    const auto owed = std::make_shared<OwedWithdrawals>(
        NativeDataPath(Platform::Paths::JoinPath(s.dataFolder, OwedWithdrawals::FileName)));
    // All four lists share one record object, so they write to one file through one instance and
    // not through four competing ones.
    s.userLists.userExclusions->KeepOwedWithdrawalsIn(owed);
    s.userLists.userBlackPath->KeepOwedWithdrawalsIn(owed);
    s.userLists.userWhitePath->KeepOwedWithdrawalsIn(owed);
    s.userLists.userBackupWhitePath->KeepOwedWithdrawalsIn(owed);
    // The two plain pointers are taken while State's handles are still filled, before the manager
    // becomes the owner on the lines below.
    s.imageBlackHashList = s.userLists.imageBlackHash.get();
    s.imageWhiteHashList = s.userLists.imageWhiteHash.get();
    // The references are stored for the request handler and the subscriptions. The backup white
    // path list can still be taken from userLists afterwards, which CreateVardeno does.
    s.userListReferences.emplace(AddUserListsToManager(s.userLists, *s.filteringListManager));
}

// The engine waits in State only until CreateVardeno moves it out, so the two steps must run in
// this order.
void ProductionBuildSteps::CreateHeuristicsEngine()
{
    State& s = *state_;
    s.heuristicsEngine = Detection::BuildHeuristicsEngine(NativeDataPath(s.dataFolder), *s.clock, s.Processes(),
                                                          Made(s.suspiciousProcessManager, "suspicious processes"),
                                                          s.signatureVerifier);
}

void ProductionBuildSteps::CreateVardeno()
{
    State& s = *state_;
    // Takes ownership of the heuristics engine and the user's backup white path list. The
    // reference to that list saved earlier still holds, because the list itself stays where it is
    // on the heap.
    s.vardeno = Windows::CreateVardeno(s.Processes(), s.Vendors(), *s.suspiciousProcessManager,
                                       std::move(s.heuristicsEngine), s.signatureVerifier, s.fileInfoProvider,
                                       s.selfDefenseWhiteHashes, std::move(s.userLists.userBackupWhitePath),
                                       *s.userAlerter, *s.statisticsCollector, *s.trustStatusChecker);
}

// Works with the process and vendor collections by reference, so the monitor that owns them has to
// outlive the protector.
void ProductionBuildSteps::CreateProcessProtector()
{
    State& s = *state_;
    s.processProtector = Windows::CreateProcessProtector(s.Processes(), s.Vendors(), s.fileInfoProvider,
                                                         *s.analyticsCollector, *s.statisticsCollector,
                                                         *s.trustStatusChecker);
}

// Takes the same kinds of arguments as the process protector; neither depends on the other, so
// these two steps may change places.
void ProductionBuildSteps::CreateRegistryProtector()
{
    State& s = *state_;
    s.registryProtector = Windows::CreateRegistryProtector(s.Processes(), s.Vendors(), s.fileInfoProvider,
                                                           *s.analyticsCollector, *s.statisticsCollector,
                                                           *s.trustStatusChecker);
}

// Makes the sources of data that the cryptomining engine reads. They stay in State because
// CreateCryptominingEngine must first connect some of them to the trace providers.
void ProductionBuildSteps::CreateCryptominingProviders()
{
    State& s = *state_;
    Async::Executor& cpEngine = s.Executor("CPEngine");
    s.commandLineProvider = CreateCommandLineProvider(s.Processes());
    s.cpuUsageProvider = CreateCPUUsageProvider(CreateCPUInfo());
    s.dnsProvider = CreateDNSProvider();
    s.ipv4Provider = CreateIPv4Provider();
    s.ipv6Provider = CreateIPv6Provider();
    s.portProvider = CreatePortProvider();
    // Unlike the other providers this one needs the clock and the engine's own executor.
    s.timerProvider = CreateTimerProvider(*s.clock, cpEngine, 1);
}

// Connects the trace providers, the window monitor and the engine. References to the providers
// have to be taken before the engine receives their handles; the objects do not move, so the
// references remain good afterwards.
void ProductionBuildSteps::CreateCryptominingEngine()
{
    State& s = *state_;
    s.processWindowsMonitor = CreateProcessWindowsMonitor(s.Executor("Visibility"), 3);
    // Refers to the window monitor stored on the line above, which stays in State until the core
    // takes it.
    auto windowVisibility = CreateWindowVisibilityProvider(*s.processWindowsMonitor);
    auto processCollection = CreateProcessCollection();
    // Both trace providers refer to the process collection, which is still a local here and goes
    // to the engine a few lines below without changing its address.
    auto dnsEtw = CreateDNSEtwProvider(Made(s.dnsProvider, "DNS provider"), *processCollection);
    auto ipEtw = CreateIPEtwProvider(Made(s.ipv4Provider, "IPv4 provider"), Made(s.ipv6Provider, "IPv6 provider"),
                                     Made(s.portProvider, "port provider"), *processCollection);
    // The controller owns the two trace providers. It does not join the engine but is handed to
    // the service at the very end.
    s.etwController = CreateEtwController(std::move(dnsEtw), std::move(ipEtw));
    // Empties the seven provider handles in State, so CreateCryptominingProviders would have to
    // run again before another engine could be made.
    s.cryptominingEngine = Windows::CreateCryptominingEngine(
        s.Executor("CPEngine"), std::move(processCollection), CreateRuleManager(), *s.clock,
        std::move(s.commandLineProvider), std::move(s.cpuUsageProvider), std::move(s.dnsProvider),
        std::move(s.ipv4Provider), std::move(s.ipv6Provider), std::move(s.portProvider), std::move(s.timerProvider),
        std::move(windowVisibility));
}

void ProductionBuildSteps::CreateCdnUpdater(Async::ExecutorInterface& serviceExecutor)
{
    State& s = *state_;
    // The channel needs the concrete executor type, so a host executor of another kind ends the
    // build here with a logic_error. The signing key is read at this moment and passed on, not
    // kept in State.
    s.globalUpdater = Windows::CreateUpdateChannel(s.Settings(), s.updaters, ConcreteExecutor(serviceExecutor),
                                                   s.Executor("updates"), ReadUpdateSigningKey(), s.CaBundle());
}

void ProductionBuildSteps::CreatePasswordProtector()
{
    state_->passwordProtector = Windows::CreatePasswordProtector();
    // The address is saved now because CreateRequestHandler moves the handle away.
    state_->passwordProtectorPointer = state_->passwordProtector.get();
}

// Brings the management requests together with nearly everything they can act on. It must follow
// the user lists, the cryptomining engine and the update channel, whose absence throws, and
// precede CreateUpdaterList, which empties the updater handles used here.
void ProductionBuildSteps::CreateRequestHandler(Logging::LoggingManagerInterface& logManager)
{
    State& s = *state_;
    const UserFilteringListReferences& lists = Made(s.userListReferences, "user filtering lists");
    ConfigurationUpdaters& u = s.updaters;
    // The password protector changes owner in this call. The last argument is a fresh placement
    // over the journal that CreateConfigurationUpdaters examines at the start.
    s.requestHandler = Windows::CreateRequestHandler(
        *u.tervalis, *u.fileProtection, *u.selfDefense, *u.cryptominerRules,
        MakeRequestHandlerUserLists(lists, u), s.session, std::move(s.passwordProtector),
        s.Processes(), s.fileInfoProvider, s.iconExtractor, Made(s.cryptominingEngine, "cryptomining engine"),
        *s.statisticsCollector, Made(s.globalUpdater, "global updater"), s.Executor("updates"), *s.userAlerter,
        *s.environmentInfoProvider, *s.userActionManager, s.fileRestoration, logManager, *u.publication,
        Windows::ServiceFolders(s.dataFolder), PlanPlacement(s.dataFolder));
    // The management server takes the handler in its own step, and the subscriptions come after
    // that, so the address is saved here.
    s.requestHandlerPointer = s.requestHandler.get();
}

void ProductionBuildSteps::CreateAuthenticator(Logging::LoggingManagerInterface& logManager)
{
    State& s = *state_;
    // The factory function is passed as an argument, so ApplyLogLevel can set the log filter
    // before any authenticator exists. A null result is allowed and is covered by Authenticator().
    s.authenticator = ApplyLogLevel(s.Settings(), logManager, Kesh::Auth::CreateAuthenticator);
}

void ProductionBuildSteps::CreateAlertClient()
{
    State& s = *state_;
    // The timer made along with the user alerter leaves State here. The result may be null, and
    // the steps that use the alert client allow for that.
    s.alertClient = Windows::CreateAlertClient(s.Settings(), *s.clock, s.Executor("client"), std::move(s.clientTimer),
                                               *s.environmentInfoProvider, s.Authenticator());
}

// Must follow CreateAlertClient: a null pointer is accepted without an error, so running too early
// would go unnoticed.
void ProductionBuildSteps::InstallAlertSink()
{
    State& s = *state_;
    Windows::InstallAlertSink(Made(s.userAlerter, "user alerter"), s.alertClient.get());
}

void ProductionBuildSteps::CreatePosixTimeAdjustor()
{
    state_->posixTimeAdjustor = Windows::CreatePosixTimeAdjustor();
}

// Made on the "http" executor and kept only until the management server takes it over.
void ProductionBuildSteps::CreateLibraryServer()
{
    State& s = *state_;
    s.libraryServer = Windows::CreateLibraryServer(s.Settings(), s.Executor("http"));
}

void ProductionBuildSteps::CreateManagementServer(Async::ExecutorInterface& serviceExecutor)
{
    State& s = *state_;
    // The processes, the statistics and the time adjustor each have a single owner elsewhere, so
    // the server receives lent handles and must not outlive those owners.
    s.managementServer = Windows::CreateManagementServer(
        s.Settings(), serviceExecutor, Lent<Protection::ProcessInfoCollectionInterface>(s.Processes()),
        Lent<const Metrics::StatisticsCollectorInterface>(*s.statisticsCollector), s.fileInfoProvider,
        std::move(s.requestHandler), std::move(s.libraryServer), s.Authenticator(),
        Lent<const Http::TimeAdjustor>(Made(s.posixTimeAdjustor, "time adjustor")), *s.userAlerter, *s.clock);
}

// Connects changes in the configuration documents to the components that react to them. It belongs
// after the last of those components is made, but before CreateUpdaterList moves the updaters out
// and before CreateBackendCore empties the component handles.
void ProductionBuildSteps::SubscribeConfigurationChanges()
{
    State& s = *state_;
    const UserFilteringListReferences& lists = Made(s.userListReferences, "user filtering lists");
    // The targets are mostly references to objects that later move to other owners without
    // changing address. The alert client is the one optional target: without it the field is
    // nullopt, while most other missing components throw here.
    ConfigurationSubscriptionTargets targets{
        .requestHandler = Made(s.requestHandlerPointer, "request handler"),
        .analyticsCollector = Made(s.analyticsCollector, "analytics collector"),
        .vardeno = Made(s.vardeno, "Vardeno"),
        .suspiciousProcessManager = Made(s.suspiciousProcessManager, "suspicious processes"),
        .telemetryCollector = Made(s.telemetryCollector, "telemetry collector"),
        .externalConfigReader = Made(s.externalConfigReader, "external configuration reader"),
        .cloudWhiteList = Made(s.cloudWhiteList, "cloud white list"),
        .processInfoCollection = s.Processes(),
        .signatureVerifier = Made(s.signatureVerifier, "signature verifier"),
        .commandLineParser = Made(s.commandLineParser, "command-line parser"),
        .alertClient = s.alertClient ? std::optional<AlertClientReceiver>(*s.alertClient) : std::nullopt,
        .passwordProtector = Made(s.passwordProtectorPointer, "password protector"),
        .vendorInfoCollection = s.Vendors(),
        .monitor = Made(s.monitor, "monitor"),
        .userExclusions = lists.userExclusions,
        .userBlackPath = lists.userBlackPath,
        .userWhitePath = lists.userWhitePath,
        .userBackupWhitePath = lists.userBackupWhitePath,
        .imageBlackHash = Made(s.imageBlackHashList, "image black hash list"),
        .imageWhiteHash = Made(s.imageWhiteHashList, "image white hash list"),
        .selfDefenseImageWhiteHashes = Made(s.selfDefenseWhiteHashes, "self-defense white hashes"),
        .untrustedSigners = Made(s.untrustedSigners, "untrusted signers"),
        .userBlackConnection = lists.userBlackConnection,
        .userWhiteConnection = lists.userWhiteConnection,
        .session = s.session,
        .cryptominingEngine = Made(s.cryptominingEngine, "cryptomining engine"),
        .etwController = Made(s.etwController, "trace session controller"),
        .globalUpdater = Made(s.globalUpdater, "global updater"),
        .managementServer = Made(s.managementServer, "management server"),
        .rulesExecutor = s.Executor("rules"),
        .computeSnapshotSize = [volume = GetSystemFolderPath()](const Cfg::Tervalis& settings) {
            // The volume is looked up once, when the lambda is made, and kept as a copy. Later
            // calls differ only in the settings they are given, so a changed size setting is
            // measured against the same volume.
            return ComputeSnapshotSize(volume, settings);
        }};
    Windows::SubscribeConfigurationChanges(s.updaters, targets);
}

// Wraps the updaters for the core, which receives them in the order of the calls below, with the
// main settings last. It is meant to run once: a second run would clear the list and find the
// handles already empty.
void ProductionBuildSteps::CreateUpdaterList()
{
    ConfigurationUpdaters& u = state_->updaters;
    CoreTypes::Updaters& list = state_->updaterList;
    list.clear();
    const auto add = [&](auto& updater) {
        // An updater that does not exist is skipped, so the list can be shorter than the series of
        // calls. Moving the handle leaves the updater object in place, so references held by the
        // components stay valid.
        if (updater) {
            // Each wrapper owns its updater and refers to the one publication object that the
            // external configuration reader and the request handler also use.
            list.push_back(std::make_unique<PublishingUpdater>(std::move(updater), *u.publication));
        }
    };
    add(u.selfDefense);
    add(u.vendorProtection);
    add(u.fileProtection);
    add(u.mlAnalysis);
    add(u.cryptominerRules);
    add(u.imageWhiteHashList);
    add(u.imageBlackHashList);
    add(u.userExclusionList);
    add(u.userWhitePathList);
    add(u.userBlackPathList);
    add(u.userBackupWhitePathList);
    add(u.selfDefenseImageWhiteHashList);
    add(u.untrustedSignersHashList);
    add(u.userBlackConnectionList);
    add(u.userWhiteConnectionList);
    // The main settings updater leaves State here, so steps that read or change it, such as
    // CreateMonitor, have to be finished.
    add(u.tervalis);
}

void ProductionBuildSteps::CreateCoreTimer(Async::ExecutorInterface& serviceExecutor)
{
    // This timer runs on the host's executor and therefore needs its concrete type, while the one
    // below uses an executor of the build's own.
    state_->coreTimer = Tervalis::Windows::CreateCoreTimer(ConcreteExecutor(serviceExecutor));
    state_->sessionTimer = Tervalis::Windows::CreateCoreTimer(state_->Executor("rules"));
}

// Hands the finished parts over to the core. Components that use an executor must exist before
// this step, since Executor() throws for the fourteen names taken here once they are gone.
std::unique_ptr<Tervalis::Windows::BackendCoreInterface> ProductionBuildSteps::CreateBackendCore(
    Async::ExecutorInterface& serviceExecutor, Async::ExecutorInterface& proxyExecutor)
{
    State& s = *state_;
    // A copy and not a reference, so the core's cache settings do not depend on how long this
    // configuration object lives.
    const Cfg::Cache cache = s.Settings().Cache;
    // The clock is only lent, because the service takes it later. The named wrapper types around
    // the executors keep two of them from being swapped by mistake. Processes() still works
    // although the monitor moves in the same call, as it reads the plain pointer.
    auto core = Tervalis::Windows::CreateBackendCore(
        Made(s.clock, "clock"), std::move(s.posixTime), std::move(s.posixTimeAdjustor),
        CoreTypes::ServiceExecutor{serviceExecutor}, CoreTypes::ServiceProxyExecutor{proxyExecutor},
        CoreTypes::ClientExecutor{s.TakeExecutor("client")}, CoreTypes::CloudExecutor{s.TakeExecutor("cloud")},
        CoreTypes::RulesExecutor{s.TakeExecutor("rules")}, CoreTypes::RestoreExecutor{s.TakeExecutor("restore")},
        CoreTypes::MlExecutor{s.TakeExecutor("ml")}, CoreTypes::PerfExecutor{s.TakeExecutor("perf")},
        CoreTypes::UpdatesExecutor{s.TakeExecutor("updates")},
        CoreTypes::UserActionExecutor{s.TakeExecutor("userAction")},
        CoreTypes::AnalyticsExecutor{s.TakeExecutor("analytics")},
        CoreTypes::TelemetryExecutor{s.TakeExecutor("telemetry")},
        CoreTypes::StatisticsExecutor{s.TakeExecutor("statistics")}, CoreTypes::HttpExecutor{s.TakeExecutor("http")},
        std::move(s.authenticator), std::move(s.driveNotifier), std::move(s.environmentInfoProvider),
        std::move(s.alertClient), std::move(s.cloudWhiteList), std::move(s.managementServer),
        std::move(s.userActionManager), std::move(s.monitor), s.session, s.fileRestoration, std::move(s.vardeno),
        std::move(s.processProtector), std::move(s.registryProtector), std::move(s.processFamilySuspender),
        std::move(s.suspiciousProcessManager), std::move(s.trustStatusChecker), std::move(s.userAlerter),
        s.fileInfoProvider, std::move(s.updaterList), std::move(s.filteringListManager),
        std::move(s.analyticsCollector), std::move(s.telemetryCollector), std::move(s.statisticsCollector),
        std::move(s.globalUpdater), std::move(s.coreTimer), std::move(s.sessionTimer), std::move(s.commandLineParser), s.Processes(),
        CoreTypes::CpEngineExecutor{s.TakeExecutor("CPEngine")},
        CoreTypes::VisibilityExecutor{s.TakeExecutor("Visibility")}, std::move(s.processWindowsMonitor),
        std::move(s.cryptominingEngine), s.hashCalculator, cache, std::move(s.externalConfigReader));
    // The core has its own copies by now, so giving up these shares leaves the components'
    // lifetime to the core and its parts.
    s.ReleaseSharedComponents();
    return core;
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
