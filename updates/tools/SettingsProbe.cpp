// Test program: the settings start-up of the service on a folder of the caller's.
//
//   tervalis_settings_probe DATA_FOLDER
//       writes the default files into the folder, loads every settings and list document (the
//       stored file or its fall-back; the sixteen of the service, the machine-learning settings
//       among them), publishes them and prints "<name> <version>" a line per updater; exits 1
//       after the critical line when a document cannot be recovered.
//   tervalis_settings_probe --install-fallbacks DATA_FOLDER
//       puts the enciphered settings fall-backs into DATA_FOLDER/.backup, read-only, as an
//       installation does (the service never writes that folder).
//   tervalis_settings_probe DATA_FOLDER --update BASE_URL --key PUBLIC_KEY_PEM [--ca CA_FILE]
//                           [--connect-timeout-ms N] [--stall-timeout-ms N] [--poll-interval-ms N]
//       after the start-up, builds the update pipeline of the service over the content-delivery
//       components (signature key from the PEM file, CA bundle from --ca or else the data
//       folder's "certificate.pem"), enables updates (which runs one update), waits until it has
//       ended and prints "<name> <version>" a line per component; exits 0 when the update ended
//       with "All updates are retrieved and applied successfully!" or "No component updates to
//       retrieve; update finished", otherwise 1. The time-outs and the poll interval of the
//       transfers (for tests) default to the retriever's own. Components that the record lacks are named on standard error.
//
// DATA_FOLDER is a native folder; the probe works on its Windows form from the volume table.
// The process log goes to standard error.

#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/core/null_deleter.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include "updates/CdnComponents.h"
#include "updates/CdnUpdaters.h"
#include "updates/ConfigurationUpdaters.h"
#include "updates/DefaultFiles.h"
#include "updates/GlobalUpdater.h"
#include "updates/retrieval/CURLUpdatesRetriever.h"
#include "updates/retrieval/RSASignature.h"
#include "updates/retrieval/SignedUpdatesRetriever.h"

#include "updates/MLAnalysisUpdater.h"

#include "common/async/Executor.h"
#include "common/async/Timer.h"
#include "common/crypto/EncryptorFactory.h"
#include "common/logging/LoggerBackend.h"
#include "common/logging/LoggingManager.h"
#include "common/zlib/ZLibWrapper.h"
#include "config/xml/XmlDocument.h"
#include "platform/fs/PathMapping.h"

namespace {

namespace fs = std::filesystem;
using namespace Morvane::Dravik::Tervalis;

int InstallFallbacks(const fs::path& dataFolder)
{
    const fs::path backup = dataFolder / ".backup";
    std::error_code error;
    if (fs::create_directories(dataFolder, error)) {
        fs::permissions(dataFolder, fs::perms::owner_all, fs::perm_options::replace, error);
    }
    fs::create_directories(backup, error);
    if (error) {
        std::cerr << "cannot create " << backup << ": " << error.message() << "\n";
        return 1;
    }
    for (const auto& entry : fs::directory_iterator(MORVANE_SETTINGS_FALLBACKS)) {
        const fs::path target = backup / entry.path().filename();
        fs::remove(target, error);
        fs::copy_file(entry.path(), target, error);
        if (!error) {
            fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                            fs::perm_options::replace, error);
        }
        if (error) {
            std::cerr << "cannot install " << target << ": " << error.message() << "\n";
            return 1;
        }
    }
    return 0;
}

// What --update asks for.
struct UpdateRequest {
    std::string baseUrl;
    fs::path keyFile;
    std::optional<fs::path> caFile;
    Updates::TransferLimits limits;
};

// An executor run by a thread of its own until the object goes.
class ExecutorThread {
public:
    explicit ExecutorThread(const char* name) : executor(name), thread([this] { executor.Run(); }) {}
    ~ExecutorThread()
    {
        executor.Stop();
        thread.join();
    }
    ExecutorThread(const ExecutorThread&) = delete;
    ExecutorThread& operator=(const ExecutorThread&) = delete;

    void Call(std::function<void()> function)
    {
        std::promise<void> done;
        executor.Post([&] {
            function();
            done.set_value();
        });
        done.get_future().wait();
    }

    Morvane::Dravik::Async::Executor executor;
    std::thread thread;
};

// One update of the content-delivery components, as the service builds its pipeline; true when
// it ended with everything applied or nothing to retrieve.
bool RunOneUpdate(const ConfigurationUpdaters& updaters, const fs::path& dataFolder, const UpdateRequest& request)
{
    std::ifstream keyFile(request.keyFile, std::ios::binary);
    std::ostringstream keyText;
    keyText << keyFile.rdbuf();
    if (!keyFile) {
        throw std::runtime_error("cannot read the key file " + request.keyFile.string());
    }
    auto signature = std::make_unique<Updates::RSASignature>(keyText.str(), "SHA256");
    const fs::path caFile = request.caFile ? fs::absolute(*request.caFile) : dataFolder / "certificate.pem";

    const std::string baseUrl = CdnBaseUrl(request.baseUrl);
    CdnUpdaters components = MakeCdnUpdaters(updaters, baseUrl);
    for (const auto& name : components.missing) {
        std::cerr << "component " << name << " is not part of this program and is not updated\n";
    }
    std::vector<UpdaterInterface*> shown;
    for (const auto& component : components.updaters) {
        shown.push_back(component.get());
    }
    // IntervalMinutes is read as a signed 32-bit number, as the service reads it.
    const auto minutes = static_cast<std::int32_t>(updaters.tervalis->GetConfiguration()->Updates.IntervalMinutes);
    const std::chrono::nanoseconds interval(std::int64_t{minutes} * 60'000'000'000);

    ExecutorThread service("TervalisService");
    ExecutorThread updates("updates");
    auto timerFactory = [&updates]() -> std::unique_ptr<Morvane::Dravik::Async::TimerInterface> {
        return std::make_unique<Morvane::Dravik::Async::Timer>(updates.executor);
    };
    std::unique_ptr<GlobalUpdater> updater;
    std::promise<GlobalUpdater::UpdateOutcome> ended;
    updates.Call([&] {
        auto retriever = std::make_unique<Updates::SignedUpdatesRetriever>(
            std::make_unique<Updates::CURLUpdatesRetriever>(timerFactory, caFile, request.limits), std::move(signature),
            "signed");
        updater = std::make_unique<GlobalUpdater>(baseUrl, std::move(components.updaters), std::move(retriever),
                                                  timerFactory, interval, updates.executor, service.executor,
                                                  std::make_unique<ZLibWrapper>(), *updaters.publication);
        updater->SetUpdateEndedCallback([&ended, first = true](GlobalUpdater::UpdateOutcome outcome) mutable {
            if (std::exchange(first, false)) {
                ended.set_value(outcome);
            }
        });
    });
    // Enabling posts the one UpdateNow.
    updater->SetUpdatesEnabled(true);
    const GlobalUpdater::UpdateOutcome outcome = ended.get_future().get();
    updates.Call([&] {
        updater->Cancel();
        for (const auto* component : shown) {
            std::cout << component->GetName() << " " << component->GetVersion() << "\n";
        }
        updater.reset();
    });
    return outcome != GlobalUpdater::UpdateOutcome::Aborted;
}

int RunStartUp(const fs::path& dataFolder, const std::optional<UpdateRequest>& update)
{
    const Morvane::Dravik::XmlLibraryScope xml;
    Morvane::Dravik::Logging::LoggingManager logging;
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>>(backend);
    sink->set_formatter(Morvane::Dravik::Logging::MakeLogLineFormatter());
    logging.AddSink(sink);

    const auto windowsFolder = Morvane::Platform::Fs::ToWindowsPath(dataFolder);
    if (!windowsFolder) {
        std::cerr << dataFolder << " lies on no drive of the volume table\n";
        return 2;
    }
    int result = 0;
    try {
        GenerateDefaultFiles(*windowsFolder);
        const EncryptorFactory factory;
        ConfigurationUpdaters updaters = CreateConfigurationUpdaters(*windowsFolder, factory);
        // The machine-learning settings updater joins the record as the service adds it.
        updaters.mlAnalysis = std::make_unique<ML::MLAnalysisUpdater>(
            *windowsFolder + L"\\ml_analysis.xml",
            std::make_unique<DefaultXMLFile>(BackupFilePath(*windowsFolder, "ml_analysis.xml")), factory);
        LoadConfigurationUpdaters(updaters);
        CommitConfigurationUpdaters(updaters);
        if (update) {
            // libcurl is set up once for the process before any thread uses it, as the service does.
            if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
                throw std::runtime_error("Failed to initialize curl");
            }
            result = RunOneUpdate(updaters, dataFolder, *update) ? 0 : 1;
            curl_global_cleanup();
        } else {
            for (const auto* updater : updaters.InCommitOrder()) {
                std::cout << updater->GetName() << " " << updater->GetVersion() << "\n";
            }
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        logging.Flush();
        return 1;
    }
    logging.Flush();
    return result;
}

// A count of milliseconds; nothing for text that is not a positive decimal number.
std::optional<std::chrono::milliseconds> Milliseconds(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long value = std::stol(text);
    return value > 0 ? std::optional(std::chrono::milliseconds(value)) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string usage =
        "usage: tervalis_settings_probe [--install-fallbacks] DATA_FOLDER\n"
        "       tervalis_settings_probe DATA_FOLDER --update BASE_URL --key PUBLIC_KEY_PEM [--ca CA_FILE]\n"
        "                               [--connect-timeout-ms N] [--stall-timeout-ms N] [--poll-interval-ms N]\n";
    if (argc == 3 && std::string(argv[1]) == "--install-fallbacks") {
        return InstallFallbacks(fs::absolute(argv[2]));
    }
    if (argc < 2 || std::string(argv[1]).starts_with("--") || argc % 2 != 0) {
        std::cerr << usage;
        return 2;
    }
    std::optional<std::string> baseUrl;
    std::optional<std::string> keyFile;
    UpdateRequest request;
    for (int index = 2; index + 1 < argc; index += 2) {
        const std::string option = argv[index];
        const std::string value = argv[index + 1];
        if (option == "--update") {
            baseUrl = value;
        } else if (option == "--key") {
            keyFile = value;
        } else if (option == "--ca") {
            request.caFile = value;
        } else if (option == "--connect-timeout-ms" && Milliseconds(value)) {
            request.limits.connectTimeout = *Milliseconds(value);
        } else if (option == "--stall-timeout-ms" && Milliseconds(value)) {
            request.limits.stallTimeout = *Milliseconds(value);
        } else if (option == "--poll-interval-ms" && Milliseconds(value)) {
            request.limits.pollInterval = *Milliseconds(value);
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    if (argc > 2 && (!baseUrl || !keyFile)) {
        std::cerr << usage;
        return 2;
    }
    std::optional<UpdateRequest> update;
    if (baseUrl) {
        request.baseUrl = *baseUrl;
        request.keyFile = *keyFile;
        update = request;
    }
    return RunStartUp(fs::absolute(argv[1]), update);
}
