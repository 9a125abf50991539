#include "bench/ServedMachine.h"

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace Morvane::Bench {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::CommandResult;
using Testing::RunCommand;

const std::string kService = "MorvaneTervalisService";
const std::string kBuild = MORVANE_BUILD_DIR;
const std::string kSource = MORVANE_SOURCE_DIR;
const std::string kSim = kBuild + "/kernel/win/vardeno/sim/vardeno_driver_sim";
const std::string kSc = kBuild + "/platform/tools/sc/sc";
const std::string kReg = kBuild + "/platform/reg";
const std::string kDataFolder = "ProgramData/Morvane/Tervalis";

// Checks about every 100 ms. The limit covers the waiting only: a condition that itself takes long
// is not cut short. The last check after the deadline counts a condition that came true during the
// final sleep.
bool WaitUntil(std::chrono::seconds limit, const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

bool SessionStarted()
{
    const json status = ServedMachine::Status();
    if (!status.is_object()) {
        return false;
    }
    for (const json& session : status.value("sessions", json::array())) {
        if (session.value("state", "") == "started") {
            return true;
        }
    }
    return false;
}

// The space before and the newline after make the state match only as the whole last word of a
// line. Output without such a line, as from a failed query, gives false.
bool ServiceState(const std::string& state)
{
    return ServedMachine::Shell("'" + kSc + "' query " + kService).output.find(" " + state + "\n") != std::string::npos;
}

// A file that cannot be opened reads as an empty string; StartService then finds no <HTTP> in it
// and throws.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

ServedMachine::ServedMachine(Protection protection, std::optional<std::uint16_t> managementPort)
{
    standIn_.emplace(std::vector<std::string>{kSim, "serve"});
    if (!WaitUntil(std::chrono::seconds(10), [&] { return fs::exists(root_.Path() / "run" / "VardenoDriverSim"); })) {
        throw std::runtime_error("the driver stand-in did not start serving");
    }
    if (protection == WithService) {
        StartService(managementPort);
    }
}

void ServedMachine::StartService(std::optional<std::uint16_t> managementPort)
{
    const CommandResult installed = Shell("'" + kSource + "/scripts/install-service'");
    if (installed.exitCode != 0) {
        throw std::runtime_error("scripts/install-service failed: " + installed.output);
    }
    // Tells the destructor that there is a service to stop; with StandInAlone it stays false and
    // sc is never run.
    serviceInstalled_ = true;
    if (managementPort) {
        // The default settings with the port changed, enciphered as the build does it, in place
        // of the settings the service would otherwise take from its fall-back.
        std::string settings = ReadFile(kSource + "/updates/defaults/tervalis.xml");
        const std::string defaultPort = "<Port>8080</Port>";
        // The search for the port begins at <HTTP>, so the same port text earlier in the file is
        // left alone. With 18080, the 17 characters of <Port>8080</Port> become
        // <Port>18080</Port>.
        const auto http = settings.find("<HTTP>");
        const auto port = settings.find(defaultPort, http == std::string::npos ? 0 : http);
        if (http == std::string::npos || port == std::string::npos) {
            throw std::runtime_error("the default settings name no management port to change");
        }
        settings.replace(port, defaultPort.size(), "<Port>" + std::to_string(*managementPort) + "</Port>");
        const fs::path work = root_.Path() / "bench-settings";
        fs::create_directories(work / "enciphered");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the next command reads it.
        std::ofstream(work / "tervalis.xml", std::ios::binary) << settings;
        const CommandResult enciphered =
            RunCommand({kBuild + "/updates/embed_defaults", "cipher", (work / "stamp").string(), "-",
                        (work / "enciphered").string(), "tervalis.xml=" + (work / "tervalis.xml").string()});
        const fs::path target = OnDriveC(kDataFolder + "/tervalis.xml");
        std::error_code error;
        // The error code overload keeps a missing output file from throwing here; it is reported
        // below together with a failed encipher run.
        fs::copy_file(work / "enciphered" / "tervalis.xml", target, fs::copy_options::overwrite_existing, error);
        if (enciphered.exitCode != 0 || error) {
            throw std::runtime_error("the settings with management port " + std::to_string(*managementPort) +
                                     " could not be written");
        }
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    const CommandResult started = Shell("'" + kSc + "' start " + kService);
    if (started.exitCode != 0) {
        throw std::runtime_error("sc start failed: " + started.output);
    }
    if (!WaitUntil(std::chrono::seconds(60), SessionStarted)) {
        throw std::runtime_error("the service's driver session did not start within 60 s");
    }
}

ServedMachine::~ServedMachine()
{
    if (serviceInstalled_ && !ServiceState("STOPPED")) {
        Shell("'" + kReg + "' add 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + kService +
              "' /v 0693441e-5359-45b7-95cb-19ae4a5437f0 /t REG_QWORD /d 0x4D6F7276616E6531 /f");
        WaitUntil(std::chrono::seconds(30),
                  [] { return Shell("'" + kSc + "' query " + kService).output.find("(STOPPABLE") != std::string::npos; });
        Shell("'" + kSc + "' stop " + kService);
        WaitUntil(std::chrono::seconds(60), [] { return ServiceState("STOPPED"); });
    }
    // SIGTERM, so that the stand-in ends the processes its scenarios started.
    ::kill(standIn_->Pid(), SIGTERM);
    standIn_->Wait(std::chrono::seconds(30));
    standIn_.reset();
}

fs::path ServedMachine::OnDriveC(const std::string& relative) const
{
    // The path must not begin with a slash: joining an absolute path would discard the root and
    // the drive folder.
    return root_.Path() / "drives" / "C" / relative;
}

CommandResult ServedMachine::Shell(const std::string& command)
{
    // The assignment in front applies to a single simple command, so the text should begin with
    // the program, its path quoted as the callers do.
    return RunCommand({"/bin/sh", "-c", "MORVANE_BUILD_DIR='" + kBuild + "' " + command + " 2>&1"});
}

CommandResult ServedMachine::Replay(const fs::path& scenario)
{
    return RunCommand({kSim, "replay", scenario.string()});
}

json ServedMachine::Status()
{
    const CommandResult result = RunCommand({kSim, "status"});
    // Parsing with exceptions off turns malformed output into a discarded value instead of a
    // throw, which SessionStarted relies on while polling.
    return result.exitCode == 0 ? json::parse(result.output, nullptr, false) : json();
}

std::optional<std::uint16_t> ServedMachine::ManagementPortFromEnvironment()
{
    const char* text = std::getenv("MORVANE_BENCH_MANAGEMENT_PORT");
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    // The whole text must be a number from 1 to 65535: "8080x" stops at the x and is refused, as
    // is "70000". An out-of-range number is clamped by strtol and still fails the upper bound.
    if (*end != '\0' || port <= 0 || port > 65535) {
        throw std::runtime_error("MORVANE_BENCH_MANAGEMENT_PORT is not a port: " + std::string(text));
    }
    return static_cast<std::uint16_t>(port);
}

}  // namespace Morvane::Bench
