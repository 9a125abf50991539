// Test program: the settings start-up of the service on a folder of the caller's.
//
//   tervalis_settings_probe DATA_FOLDER
//       writes the default files into the folder, loads every settings and list document (the
//       stored file or its fall-back), publishes them and prints "<name> <version>" a line per
//       updater; exits 1 after the critical line when a document cannot be recovered.
//   tervalis_settings_probe --install-fallbacks DATA_FOLDER
//       puts the enciphered settings fall-backs into DATA_FOLDER/.backup, read-only, as an
//       installation does (the service never writes that folder).
//
// DATA_FOLDER is a native folder; the probe works on its Windows form from the volume table.
// The process log goes to standard error.

#include <filesystem>
#include <iostream>
#include <string>

#include <boost/core/null_deleter.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

// The settings documents first: their enumerators share names with the logging macros.
#include "updates/ConfigurationUpdaters.h"
#include "updates/DefaultFiles.h"

#include "common/crypto/EncryptorFactory.h"
#include "common/logging/LoggerBackend.h"
#include "common/logging/LoggingManager.h"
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

int RunStartUp(const fs::path& dataFolder)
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
    try {
        GenerateDefaultFiles(*windowsFolder);
        const EncryptorFactory factory;
        ConfigurationUpdaters updaters = CreateConfigurationUpdaters(*windowsFolder, factory);
        LoadConfigurationUpdaters(updaters);
        CommitConfigurationUpdaters(updaters);
        for (const auto* updater : updaters.InCommitOrder()) {
            std::cout << updater->GetName() << " " << updater->GetVersion() << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        logging.Flush();
        return 1;
    }
    logging.Flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string usage = "usage: tervalis_settings_probe [--install-fallbacks] DATA_FOLDER\n";
    if (argc == 3 && std::string(argv[1]) == "--install-fallbacks") {
        return InstallFallbacks(fs::absolute(argv[2]));
    }
    if (argc != 2 || std::string(argv[1]).starts_with("--")) {
        std::cerr << usage;
        return 2;
    }
    return RunStartUp(fs::absolute(argv[1]));
}
