/*
 * Runs the real request handler, server, settings updaters and user lists over recording
 * substitutes for the driver session, processes, files and statistics. Parts first creates a
 * private machine root, then settles the port, then builds TestHost. The TestHost constructor
 * connects change callbacks, builds the handler, publishes the loaded documents and the fixed
 * state, and makes the server from the published settings. Run starts the server and one thread
 * for each of three executors and returns once the HTTP loop is turning; the destructor takes all
 * this down in a set order.
 */
#include "protocol/tools/ManagementTestHost.h"

#include "protocol/handler/RequestHandler.h"
#include "protocol/server/Server.h"

#include "agent_client/testing/RecordingAuthenticator.h"
#include "common/async/Executor.h"
#include "common/async/Timer.h"
#include "common/crypto/EncryptorFactory.h"
#include "common/logging/Logger.h"
#include "common/logging/LoggingManager.h"
#include "common/testing/TempDir.h"
#include "common/time/Clock.h"
#include "common/time/PosixTimeAdjustor.h"
#include "cryptomining/testing/RecordingEngine.h"
#include "http/Server.h"
#include "config/xml/XmlDocument.h"
#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/volumes/VolumeProbe.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingProcessSuspender.h"
#include "protection/testing/RecordingSession.h"
#include "protection/testing/RecordingFileMonitor.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "detection/testing/RecordingSuspiciousProcessManager.h"
#include "protocol/actions/UserActionManager.h"
#include "protocol/alerts/UserAlerter.h"
#include "restoration/testing/RecordingEnvironmentInfoProvider.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "restoration/testing/RecordingFileRestoration.h"
#include "restoration/testing/RecordingIconExtractor.h"
#include "updates/ConfigurationUpdaters.h"
#include "updates/DefaultFiles.h"
#include "updates/password/PasswordProtector.h"
#include "updates/filtering/ConnectionFilteringList.h"
#include "updates/filtering/ExclusionFilteringList.h"
#include "updates/filtering/UserPathFilteringList.h"
#include "updates/testing/RecordingGlobalUpdater.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/log/core.hpp>

#include <functional>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
namespace {

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using Tools::ManagementTestHostOptions;

// The fixed state described here is written out again in ServiceSettings, SelfDefenseSettings,
// AddFixedState and the list members of TestHost, so a change there needs a change in this text
// too.
constexpr const char* kUsage =
    "usage: tervalis_management_test_host --port N [--auth-token T] [--log-dir D]\n"
    "\n"
    "Runs the management server on 127.0.0.1:N (N = 0: a free port) until SIGTERM or SIGINT and\n"
    "prints \"port <n>\" first. With --auth-token, \"AuthenticationRequired\" is on and exactly T is\n"
    "accepted; with --log-dir, the process log is written there at debug severity.\n"
    "\n"
    "Settings and lists are the files of the data folder C:\\ProgramData\\Morvane\\Tervalis in\n"
    "the host's own machine root, started from the default documents; route changes are saved there.\n"
    "\n"
    "Fixed state: the driver session started; every settings document present, with the\n"
    "snapshot size 20 percent, the recovered-files folder C:\\Recovered, the plan id \"test-plan\",\n"
    "password protection enabled with the uninstall password hash \"test-uninstall-hash\"; each\n"
    "path list holding one entry on C: with reason Manual and each connection list one entry; 25\n"
    "statistics events with ids 0 to 24; the watched running processes 101 (C:\\Users\\Zo\u00e9\\miner.exe)\n"
    "and 102 (C:\\Windows\\System32\\notepad.exe); one pending suspicious-process threat with id 1\n"
    "whose process 101 changed two files; one fixed PNG icon for any path.\n";

// Binding to port 0 makes the system choose a free port, which is then read back. The acceptor
// closes on return so that the server can bind the same number.
std::uint16_t FreeLoopbackPort()
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// Points MORVANE_ROOT at a fresh temporary folder while it lives; the given value is restored.
class OwnMachineRoot {
public:
    OwnMachineRoot()
    {
        // The value is copied into a string at once, because the setenv call below may invalidate
        // the pointer from getenv.
        if (const char* given = std::getenv("MORVANE_ROOT")) {
            previous_ = given;
        }
        ::setenv("MORVANE_ROOT", folder_.Path().c_str(), 1);
        // C: is a fixed disk, as the recovered-files folder must be on one.
        const std::filesystem::path drive = folder_.Path() / "drives" / "C";
        // The folder that backs the drive is created before the drive is declared over it.
        std::filesystem::create_directories(drive);
        // Any result but 0 is treated as failure, and the host then doesn't start.
        if (Morvane::Platform::Fs::AddVolume({L'C', L"\\Device\\HarddiskVolume2", drive, Morvane::Platform::Volumes::DriveType::Fixed}) != 0) {
            throw std::runtime_error("cannot declare drive C: fixed");
        }
    }
    ~OwnMachineRoot()
    {
        // A variable that was not set before is removed, not set to an empty text, so the
        // environment ends up as it was found.
        if (previous_) {
            ::setenv("MORVANE_ROOT", previous_->c_str(), 1);
        } else {
            ::unsetenv("MORVANE_ROOT");
        }
    }

private:
    // Destroyed after the destructor body has run, so the variable no longer points to the folder
    // when the folder is deleted.
    Morvane::Testing::TempDir folder_;
    std::optional<std::string> previous_;
};

// Every document present, with the values the usage text lists.
std::shared_ptr<Cfg::Tervalis> ServiceSettings(const Cfg::Tervalis& loaded, std::uint16_t port,
                                               bool authenticationRequired)
{
    // Works on a copy, so the document it was loaded from stays unchanged and fields not named
    // below keep their loaded values.
    auto settings = std::make_shared<Cfg::Tervalis>(loaded);
    settings->Enabled = true;
    settings->AuthenticationRequired = authenticationRequired;
    settings->AuthFailureAlertIntervalSeconds = 60;
    // TestHost reads the port for its server back from this document, so the settings and the
    // listening server agree.
    settings->HTTP.Port = port;
    settings->Snapshot.SizePercent = 20;
    settings->RecoveredFilesFolder = "C:\\Recovered";
    settings->PlanId = "test-plan";
    return settings;
}

std::shared_ptr<Protection::Cfg::SelfDefense> SelfDefenseSettings(const Protection::Cfg::SelfDefense& loaded)
{
    auto settings = std::make_shared<Protection::Cfg::SelfDefense>(loaded);
    Protection::Cfg::PasswordProtection password;
    password.PasswordProtectionEnabled = true;
    password.UninstallationPasswordHash = "test-uninstall-hash";
    // The password section is replaced as a whole, while the rest of the loaded self-defence
    // settings stays.
    settings->PasswordProtection = password;
    return settings;
}

// The host's data folder: the default files and the installed settings fall-backs written into
// it, then every settings and list updater over its files, loaded (on a fresh root: the
// fall-backs and the default lists) but not yet published.
class DataFolder {
public:
    static constexpr const wchar_t* kPath = L"C:\\ProgramData\\Morvane\\Tervalis";

    DataFolder()
    {
        // The files have to be in place before LoadConfigurationUpdaters reads them, so generating
        // and copying come first.
        GenerateDefaultFiles(kPath);
        InstallFallbacks();
        // Done in the body and not in a member initialiser, because factory_ is declared after
        // updaters and exists only by now.
        updaters = CreateConfigurationUpdaters(kPath, factory_);
        LoadConfigurationUpdaters(updaters);
    }

    ConfigurationUpdaters updaters;

private:
    // As an installation does: the enciphered fall-backs of the build into "<data folder>\.backup".
    static void InstallFallbacks()
    {
        // The C: path is translated to a real folder of the machine root, so an OwnMachineRoot
        // must already be alive. No result means the path could not be mapped, and the start ends
        // with an exception.
        const auto folder = Morvane::Platform::Fs::ToNativePath(BackupFilePath(kPath, ""));
        if (!folder) {
            throw std::runtime_error("the data folder lies on no drive");
        }
        std::filesystem::create_directories(*folder);
        // Reads one directory level only, so the fall-backs must lie directly in the build's
        // folder. A file of the same name is overwritten.
        for (const auto& entry : std::filesystem::directory_iterator(MORVANE_SETTINGS_FALLBACKS)) {
            std::filesystem::copy_file(entry.path(), *folder / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }

    const XmlLibraryScope xml_;
    const EncryptorFactory factory_;
};

// A 1x1 PNG, the icon of every image.
const std::vector<std::uint8_t> kIconPng{
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
    0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
    0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// The list's one entry: a path on C: added by hand, or a connection.
std::shared_ptr<Cfg::PathFilteringList> ListDocument(const Cfg::PathFilteringList& loaded, const std::string& path)
{
    auto document = std::make_shared<Cfg::PathFilteringList>(loaded);
    // Any loaded entries are replaced, not added to, so the list holds exactly this one path; the
    // document's other fields are kept.
    document->PathInfos = {{path, Cfg::FilterReason::MANUAL}};
    return document;
}
// HostList calls ListDocument without knowing which kind it has; the type of its document picks
// this overload or the one for paths.
std::shared_ptr<Cfg::ConnectionFilteringList> ListDocument(const Cfg::ConnectionFilteringList& loaded,
                                                           const std::string& connection)
{
    auto document = std::make_shared<Cfg::ConnectionFilteringList>(loaded);
    document->Connection = {connection};
    return document;
}

// A user list: the runtime list, fed by its updater as the service's subscriptions feed it; its
// one entry is published once the updaters have been committed.
template <class Document, class List>
struct HostList {
    // The updater and the entry are kept here, and all further arguments go on to the constructor
    // of the runtime list.
    template <class... ListArguments>
    HostList(FilteringListUpdater<Document>& listUpdater, std::string entry, ListArguments&&... listArguments)
        : list(std::forward<ListArguments>(listArguments)...), updater(listUpdater), entry_(std::move(entry))
    {
        // The callback captures this, so a HostList must stay at the address where it was built,
        // and the updater must not publish once it is gone.
        updater.SetChangeCallback([this](auto previous, auto current) { list.Update(previous, current); });
    }
    Protocol::UserList<Document> Pair() { return {list, updater}; }
    // Starts from the current document and dereferences it, so one must have been committed
    // before. Setting the new one reaches the list through the change callback.
    void PublishEntry() { updater.SetConfiguration(ListDocument(*updater.GetConfiguration(), entry_)); }

    List list;
    FilteringListUpdater<Document>& updater;

private:
    std::string entry_;
};

// The process log, set up before anything logs: at debug severity into the folder, or nowhere
// (standard output carries the port line alone).
class HostLog {
public:
    explicit HostLog(const std::optional<std::string>& folder)
    {
        if (folder) {
            manager.AddSink(manager.AddFileSink(*folder, "tervalis_%N.log", 10 * 1024 * 1024, false, std::nullopt));
            // The lowest threshold, so that debug lines pass as well.
            manager.SetSeverityFilter(0);
        } else {
            // This switch sits in the process-wide Boost.Log core, so it silences every logger
            // that uses the core, not just this manager.
            boost::log::core::get()->set_logging_enabled(false);
        }
    }

    Logging::LoggingManager manager;
};

// The components and the server, in the order they are built; destroyed in reverse.
class TestHost {
public:
    // By the time the body runs, all members exist except the server, the threads and the two raw
    // pointers, which are still empty. The body then connects callbacks, creates the handler,
    // publishes documents and builds the server, and each step relies on the one before.
    TestHost(const ManagementTestHostOptions& options, std::uint16_t port) : log_(options.logDir)
    {
        if (options.authToken) {
            authenticator_.AcceptToken(*options.authToken);
        }
        // Cleared so that a started session afterwards shows that a published document with
        // Enabled set has started it.
        session_->started = false;
        // The session follows the published documents as the service's subscriptions do: started
        // while the service-wide Enabled is set, each driver feature switched by its document.
        ConfigurationUpdaters& updaters = data_.updaters;
        // handler_ and password_ are still null here. The callbacks use them only when a document
        // is published, first in the commit below, and both are set by then.
        updaters.tervalis->SetChangeCallback([this](auto previous, auto current) {
            handler_->Update(previous, current);
            // A missing document counts as the feature being off, here and in the callbacks below.
            session_->SetNetworkFileProtectionEnabled(current && current->NetworkFileProtection);
            session_->SetFileServerProtectionEnabled(current && current->FileServerProtection);
            if (current && current->Enabled) {
                session_->StartSession();
            } else {
                session_->StopSession();
            }
        });
        updaters.fileProtection->SetChangeCallback([this](auto previous, auto current) {
            handler_->Update(previous, current);
            session_->SetFileProtectionEnabled(current && current->Enabled);
        });
        updaters.selfDefense->SetChangeCallback([this](auto previous, auto current) {
            password_->Update(previous, current);
            handler_->Update(previous, current);
            session_->SetSelfDefenseEnabled(current && current->Enabled);
        });
        updaters.cryptominerRules->SetChangeCallback(
            [this](auto previous, auto current) { handler_->Update(previous, current); });

        auto password = std::make_unique<Protection::PasswordProtector>();
        // The plain pointer is taken before the protector is moved into the handler. Moving a
        // unique_ptr doesn't move the object, so the pointer holds while the handler lives.
        password_ = password.get();
        auto handler = std::make_unique<Protocol::RequestHandler>(
            *updaters.tervalis, *updaters.fileProtection, *updaters.selfDefense, *updaters.cryptominerRules,
            Protocol::UserLists{blackPath_.Pair(), whitePath_.Pair(), exclusions_.Pair(), backupWhitePath_.Pair(),
                                blackConnection_.Pair(), whiteConnection_.Pair()},
            session_, std::move(password), processes_, files_, icons_, engine_, statistics_, globalUpdater_, updates_,
            alerter_, environment_, userActions_, restoration_, logging_, *updaters.publication);
        // Kept for the callbacks, as the handler goes to the server further down and is valid only
        // as long as the server keeps it.
        handler_ = handler.get();

        // Comes before the first publication, so the two processes and the threat are already
        // there when the callbacks and lists react to a document.
        AddFixedState();
        // The loaded documents published first, as at the service's start; then the fixed state,
        // published and saved through the updaters.
        CommitConfigurationUpdaters(updaters);
        // These three lists have the same type and can share a loop; the exclusions are a
        // different HostList type and are published on their own.
        for (auto* list : {&blackPath_, &whitePath_, &backupWhitePath_}) {
            list->PublishEntry();
        }
        exclusions_.PublishEntry();
        blackConnection_.PublishEntry();
        whiteConnection_.PublishEntry();
        // Built on the document that the commit has just published, so it must not move above the
        // commit.
        updaters.selfDefense->SetConfiguration(SelfDefenseSettings(*updaters.selfDefense->GetConfiguration()));
        const auto settings =
            ServiceSettings(*updaters.tervalis->GetConfiguration(), port, options.authToken.has_value());
        // Publishing runs the callback set above: the handler gets the final settings, and the
        // session starts because ServiceSettings sets Enabled.
        updaters.tervalis->SetConfiguration(settings);

        // The port of the service-wide settings, on the loopback address only.
        const auto settingsPort = static_cast<std::uint16_t>(settings->HTTP.Port);
        auto library = std::make_unique<Morvane::Dravik::Http::Server>(http_, "127.0.0.1", settingsPort);
        // Takes over the handler and the HTTP library object. The interval and the authentication
        // switch come from the same settings document as the port.
        server_ = std::make_unique<Tervalis::Http::Server>(
            settingsPort, serviceExecutor_, processesShared_, statisticsShared_, files_, std::move(handler),
            std::move(library), authenticator_, std::make_shared<Common::PosixTimeAdjustor>(), alerter_, clock_,
            settings->AuthFailureAlertIntervalSeconds, settings->AuthenticationRequired);
    }

    // To be called once: a second call would assign to a std::thread that is still running, which
    // terminates the process.
    void Run()
    {
        // Comes before the threads start, so no executor of this host is running yet while the
        // server starts.
        server_->Start();
        serviceThread_ = std::thread([this] { serviceExecutor_.Run(); });
        updatesThread_ = std::thread([this] { updates_.Run(); });
        httpThread_ = std::thread([this] { http_.Run(); });
        std::promise<void> running;
        // The task can run only once the HTTP loop is turning, so the wait below ends when
        // requests can be handled. The promise is captured by reference, which is sound because
        // this function waits for it.
        http_.Post([&running] { running.set_value(); });
        running.get_future().wait();
    }

    ~TestHost()
    {
        // Posted tasks refer to the server: the service executor runs or drops its queue first.
        serviceExecutor_.Stop();
        Join(serviceThread_);
        if (server_) {
            // Done while the HTTP loop still runs; that loop is stopped and its thread joined only
            // afterwards.
            server_->Stop();
        }
        http_.Stop();
        Join(httpThread_);
        updates_.Stop();
        Join(updatesThread_);
        // All three threads have been joined by now, so no task can still be inside the server or
        // the handler it owns. From here handler_ and password_ point to nothing valid.
        server_.reset();
        // Comes last, so that lines logged during the shutdown are written out too.
        logging_.Flush();
    }

private:
    void AddFixedState()
    {
        // The same ids and paths appear in the usage text, and 101 is used again below for the
        // threat and its files.
        for (const auto& [id, image] : {std::pair<std::uint64_t, std::wstring>{101, L"C:\\Users\\Zo\u00e9\\miner.exe"},
                                        std::pair<std::uint64_t, std::wstring>{102, L"C:\\Windows\\System32\\notepad.exe"}}) {
            ProcessInfo process;
            process.internalId = Protocol::InternalProcessId(id);
            // Process 101 gets the system-wide id 4101 and 102 gets 4102, so the two kinds of id
            // can't be mistaken for each other in an answer.
            process.systemWideId = Common::ProcessID<Common::SystemWideTag>(id + 4000);
            process.imagePath = image;
            process.running = true;
            processes_.AddProcess(process);
            statistics_.AddWatchedProcess(Protocol::InternalProcessId(id));
        }
        statistics_.boundedWalks = true;
        for (std::uint32_t id = 0; id < 25; ++id) {
            auto event = std::make_unique<Statistics::EventSettings>();
            event->Id = id;
            // The times rise by 60000 per event: event 0 has "1700000000000" and event 24 has
            // "1700001440000". Order by id and order by time are therefore the same.
            event->Time = std::to_string(1'700'000'000'000 + 60'000 * std::uint64_t{id});
            statistics_.events.emplace_back(std::move(event));
        }
        // Threat 1: the suspicious process 101, which changed two files.
        userActions_.AddSuspiciousProcessAction(Protocol::InternalProcessId(101));
        // Filed under the internal id of the threat's process, which is how the two files belong
        // to threat 1. Both begin as not restored.
        restoration_->affectedFiles[101] = {
            {L"C:\\Users\\Zo\u00e9\\Documents\\a.docx", {L"", RestoreState::NotStarted}},
            {L"C:\\Users\\Zo\u00e9\\Documents\\b.xlsx", {L"", RestoreState::NotStarted}}};
        icons_->icon = PngIcon{1, 1, kIconPng};
    }

    // A thread that was never started is not joinable, so a host that is destroyed without Run
    // passes through here without an error.
    static void Join(std::thread& thread)
    {
        if (thread.joinable()) {
            thread.join();
        }
    }

    // First of all members, so that logging is configured before any other component is built, and
    // last to be destroyed.
    HostLog log_;
    Logging::LoggingManager& logging_ = log_.manager;
    Common::Clock clock_;
    // Each of the three executors gets its own thread in Run. They are declared ahead of the
    // components that refer to them, so they are destroyed after those.
    Async::Executor http_{"http"};
    Async::Executor serviceExecutor_{"TervalisService"};
    Async::Executor updates_{"updates"};
    Morvane::Testing::RecordingAuthenticator authenticator_;
    // Must come before the lists below, which take references to its updaters.
    DataFolder data_;
    std::shared_ptr<Protection::Testing::RecordingSession> session_ =
        std::make_shared<Protection::Testing::RecordingSession>();
    std::shared_ptr<Protection::Testing::RecordingProcessInfoCollection> processesShared_ =
        std::make_shared<Protection::Testing::RecordingProcessInfoCollection>();
    // A second name for the same object: the server takes the shared pointer, while the handler
    // and the lists take a reference.
    Protection::Testing::RecordingProcessInfoCollection& processes_ = *processesShared_;
    std::shared_ptr<Testing::RecordingFileInfoProvider> files_ = std::make_shared<Testing::RecordingFileInfoProvider>();
    std::shared_ptr<Testing::RecordingIconExtractor> icons_ = std::make_shared<Testing::RecordingIconExtractor>();
    CryptominingProtection::Testing::RecordingEngine engine_;
    std::shared_ptr<Metrics::Testing::RecordingStatisticsCollector> statisticsShared_ =
        std::make_shared<Metrics::Testing::RecordingStatisticsCollector>();
    Metrics::Testing::RecordingStatisticsCollector& statistics_ = *statisticsShared_;
    Testing::RecordingGlobalUpdater globalUpdater_;
    // Each timer is created on the service executor, so the alerter's timed work depends on that
    // executor running.
    Protocol::UserAlerter alerter_{[this] { return std::make_unique<Async::Timer>(serviceExecutor_); }, processes_};
    Testing::RecordingEnvironmentInfoProvider environment_;
    Protection::Testing::RecordingProcessSuspender suspender_;
    Protection::Testing::RecordingTrustStatusChecker trustChecker_;
    Protection::Testing::RecordingProcessMonitor processMonitor_;
    Protection::Testing::RecordingFileMonitor fileMonitor_;
    Detection::Testing::RecordingSuspiciousProcessManager suspiciousProcesses_;
    using PathList = HostList<Cfg::PathFilteringList, UserPathFilteringList>;
    using ConnectionList = HostList<Cfg::ConnectionFilteringList, ConnectionFilteringList>;
    // The first two arguments are for HostList, the updater and the entry to publish; the rest
    // builds the UserPathFilteringList.
    PathList blackPath_{*data_.updaters.userBlackPathList, "C:\\Tools\\black.exe", L"User Black Path",
                        FilteringListColour::Black, Protection::TrustStatus::BlackListed, files_, statistics_,
                        trustChecker_, processes_, processMonitor_, suspender_};
    PathList whitePath_{*data_.updaters.userWhitePathList, "C:\\Tools\\white.exe", L"User White Path",
                        FilteringListColour::White, Protection::TrustStatus::WhiteListedIgnoreInjections, files_, statistics_,
                        trustChecker_, processes_, processMonitor_, suspender_};
    // This list takes the file monitor where the path lists take the process monitor, and needs
    // neither the trust checker nor the suspender.
    HostList<Cfg::PathFilteringList, ExclusionFilteringList> exclusions_{
        *data_.updaters.userExclusionList, "C:\\Excluded", L"User Exclusions", files_, statistics_, fileMonitor_};
    // Same colour and trust status as the white path list; its own updater, entry and name keep
    // the two apart.
    PathList backupWhitePath_{*data_.updaters.userBackupWhitePathList, "C:\\Tools\\backup.exe",
                              L"User Backup White Path", FilteringListColour::White,
                              Protection::TrustStatus::WhiteListedIgnoreInjections, files_, statistics_, trustChecker_, processes_,
                              processMonitor_, suspender_};
    ConnectionList blackConnection_{*data_.updaters.userBlackConnectionList, "badhost\\CORP\\mallory",
                                    L"User Black Connection", FilteringListColour::Black,
                                    Protection::TrustStatus::BlackListed, statistics_, processMonitor_,
                                    suspiciousProcesses_};
    ConnectionList whiteConnection_{*data_.updaters.userWhiteConnectionList, "fileserver\\CORP\\alice",
                                    L"User White Connection", FilteringListColour::White,
                                    Protection::TrustStatus::WhiteListed, statistics_, processMonitor_,
                                    suspiciousProcesses_};
    Metrics::Testing::RecordingAnalyticsCollector analytics_;
    // Built after the processes, suspender, analytics and statistics that it is given.
    Protocol::UserActionManager userActions_{clock_, processes_, suspender_, analytics_, statistics_, std::nullopt};
    std::shared_ptr<Testing::RecordingFileRestoration> restoration_ =
        std::make_shared<Testing::RecordingFileRestoration>();
    // Neither pointer owns its object: the protector belongs to the handler and the handler to the
    // server.
    Protection::PasswordProtector* password_ = nullptr;
    Protocol::RequestHandler* handler_ = nullptr;
    // Declared after the components it uses, though the destructor body already resets it once the
    // threads have ended.
    std::unique_ptr<Tervalis::Http::Server> server_;
    std::thread serviceThread_;
    std::thread updatesThread_;
    std::thread httpThread_;
};
}  // namespace

namespace Morvane::Dravik::Tervalis::Tools {

// The member order is the start order and must stay: the data folder in TestHost needs the machine
// root for its C: paths, and host is built from port. Destruction runs the other way, so the
// root's folder outlives the host.
struct ManagementTestHost::Parts {
    // A given port such as 8085 is taken as it is, while 0 is replaced here, so TestHost never
    // sees 0.
    explicit Parts(const ManagementTestHostOptions& options)
        : port(options.port != 0 ? options.port : FreeLoopbackPort()), host(options, port)
    {
    }
    OwnMachineRoot root;
    std::uint16_t port;
    TestHost host;
};

// Does the whole setup, including writing the data folder and publishing the settings; what goes
// wrong there leaves as an exception.
ManagementTestHost::ManagementTestHost(const ManagementTestHostOptions& options)
    : parts_(std::make_unique<Parts>(options))
{
}

// Defined here, where Parts is a complete type, as the unique_ptr needs that to delete it.
ManagementTestHost::~ManagementTestHost() = default;

// Returns once the HTTP loop is turning and does not wait for the end of the service, so the
// caller must keep this object alive for as long as the host should answer.
void ManagementTestHost::Run()
{
    parts_->host.Run();
}

// Gives the port in use, which for a requested 0 is the one the system chose; it is known before
// Run is called.
std::uint16_t ManagementTestHost::Port() const
{
    return parts_->port;
}

const char* ManagementTestHost::UsageText()
{
    return kUsage;
}

}  // namespace Morvane::Dravik::Tervalis::Tools
