#include "InstalledService.h"

#include "common/testing/FileText.h"
#include "common/testing/ProcessEnd.h"
#include "platform/fs/VolumeTable.h"
#include "platform/scm/ServiceDispatcher.h"
#include "platform/scm/ServiceFiles.h"
#include "platform/volumes/VolumeProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Morvane::Tervalis::Testing {

namespace fs = std::filesystem;
using Morvane::Testing::CommandResult;
using Morvane::Testing::RunCommand;

namespace {

// "NAME='value' ..." for a shell command line.
std::string EnvironmentPrefix(const std::vector<std::string>& environment)
{
    std::string prefix;
    for (const auto& entry : environment) {
        // Only the first '=' splits, so a value may hold more of them. The quotes keep blanks:
        // "PORT= 80" becomes PORT=' 80'. An entry must not contain a single quote, which would end
        // the quoting.
        const auto equals = entry.find('=');
        prefix += entry.substr(0, equals) + "='" + entry.substr(equals + 1) + "' ";
    }
    return prefix;
}

CommandResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {})
{
    std::string command = EnvironmentPrefix(environment) + "'" + program + "'";
    for (const auto& argument : arguments) {
        command += " '" + argument + "'";
    }
    return RunCommand({"/bin/sh", "-c", command + " 2>&1"});
}

}  // namespace

// 3000 tries 20 ms apart make 60 seconds, plus the time the condition itself takes, which counts
// when it starts a program such as sc. The condition must bear being run many times; the last call
// covers a change during the final sleep.
bool WaitUntil(const std::function<bool()>& condition)
{
    for (int attempt = 0; attempt < 3000; ++attempt) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Both variables are changed in the test process itself, so the programs it starts inherit them.
// If the throw leaves the constructor, the destructor does not run and only the members clean up.
InstalledService::InstalledService(bool install)
{
    ::unsetenv(Platform::Scm::StartChannelVariable);
    ::setenv("MORVANE_BUILD_DIR", MORVANE_BUILD_DIR, 1);
    if (install) {
        const auto result = Install();
        if (result.exitCode != 0) {
            throw std::runtime_error("install-service failed: " + result.output);
        }
    }
}

InstalledService::~InstalledService()
{
    // Both stops happen in the body, while root_ still exists; members are destroyed only
    // afterwards.
    Morvane::Testing::KillServiceProcesses(Name);
    StopDriver();
}

CommandResult InstalledService::Install(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& environment) const
{
    return RunProgram(INSTALL_SERVICE_SCRIPT, arguments, environment);
}

CommandResult InstalledService::Sc(const std::vector<std::string>& arguments) const
{
    return RunProgram(SC_PROGRAM, arguments);
}

CommandResult InstalledService::Reg(const std::vector<std::string>& arguments) const
{
    return RunProgram(REG_PROGRAM, arguments);
}

void InstalledService::AllowStop() const
{
    const auto result = Reg({"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService", "/v",
                             "0693441e-5359-45b7-95cb-19ae4a5437f0", "/t", "REG_QWORD", "/d", "0x4D6F7276616E6531",
                             "/f"});
    if (result.exitCode != 0) {
        throw std::runtime_error("reg add failed: " + result.output);
    }
}

bool InstalledService::WaitForState(const std::string& state) const
{
    return WaitUntil([&] { return Sc({"query", Name}).output.find(state) != std::string::npos; });
}

std::uint32_t InstalledService::ExitCode() const
{
    return Platform::Scm::CurrentServiceRecord(Name).status.win32ExitCode;
}

pid_t InstalledService::ProcessId() const
{
    const auto record = Platform::Scm::CurrentServiceRecord(Name);
    // A pending state still gives the recorded process; only Stopped turns it into 0, whatever id
    // the record holds.
    return record.status.currentState == Platform::Scm::ServiceState::Stopped ? 0 : record.processId;
}

std::vector<fs::path> InstalledService::LogFiles() const
{
    std::vector<fs::path> files;
    std::error_code error;
    // With the error code, a missing log folder leaves the list empty instead of throwing.
    for (const auto& entry : fs::directory_iterator(LogFolder(), error)) {
        if (entry.is_regular_file() && entry.path().filename().string().starts_with("tervalis.")) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return std::pair(fs::last_write_time(a), a) < std::pair(fs::last_write_time(b), b);
    });
    return files;
}

std::string InstalledService::Log() const
{
    const auto files = LogFiles();
    if (files.empty()) {
        return {};
    }
    if (files.back().extension() == ".gz") {
        return RunCommand({"gzip", "-dc", files.back().string()}).output;
    }
    return Morvane::Testing::ReadFileText(files.back());
}

// Joins the inodes of the process's open sockets with the kernel's TCP tables, which list the
// sockets of other processes too. An entry counts only if its inode is among the process's own, so
// another listener on the port is not mistaken for it.
std::vector<std::string> InstalledService::ListeningAddresses(pid_t process, std::uint16_t port) const
{
    // The socket inodes of the process.
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
        const auto target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[")) {
            // "socket:[12345]" has 14 characters; 8 are the opening and one is the closing
            // bracket, so substr(8, 5) leaves "12345".
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    char portText[8];
    // The tables print ports as four upper-case hex digits: 8080 becomes ":1F90", 80 becomes
    // ":0050".
    std::snprintf(portText, sizeof portText, ":%04X", port);
    std::vector<std::string> addresses;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(Morvane::Testing::ReadFileText(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // 0A is the kernel's code for a listening socket.
            if (state != "0A" || !local.ends_with(portText) || !inodes.contains(inode)) {
                continue;
            }
            const std::string address = local.substr(0, local.find(':'));
            // The kernel prints an IPv4 address as a 32-bit number in the machine's byte order, so
            // on a little-endian one the bytes 7F 00 00 01 read 0100007F. Other addresses are
            // passed on as hex digits.
            if (address == "0100007F") {
                addresses.push_back("127.0.0.1");
            } else if (address == "00000000") {
                addresses.push_back("0.0.0.0");
            } else {
                addresses.push_back(address);
            }
        }
    }
    return addresses;
}

void InstalledService::MarkSystemDriveFixed() const
{
    const Platform::Fs::Volume drive{L'C', L"\\Device\\HarddiskVolume2", Root() / "drives/C",
                                     Platform::Volumes::DriveType::Fixed};
    if (Platform::Fs::AddVolume(drive) != 0) {
        throw std::runtime_error("the volume table refused C:");
    }
}

std::uint16_t InstalledService::FreeLoopbackPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address lets the kernel choose, and getsockname then tells which port
    // it was.
    const bool bound = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // Closed before the throw and before the return: the service must be able to bind the port
    // itself, so nothing reserves it in between.
    if (probe >= 0) {
        ::close(probe);
    }
    if (!bound) {
        throw std::runtime_error("no free port for the management interface");
    }
    return ntohs(address.sin_port);
}

std::uint16_t InstalledService::UseOwnManagementPort() const
{
    const std::uint16_t port = FreeLoopbackPort();
    const std::string defaults =
        Morvane::Testing::ReadFileText(std::string(MORVANE_SOURCE_DIR) + "/updates/defaults/tervalis.xml");
    const std::string settings =
        std::regex_replace(defaults, std::regex("<Port>[0-9]+</Port>"), "<Port>" + std::to_string(port) + "</Port>");
    if (settings == defaults) {
        throw std::runtime_error("the default settings name no management port");
    }
    // The service keeps its settings enciphered with the built-in key, as the build's tool writes
    // them.
    const fs::path plain = Root() / "tervalis.xml";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the tool reads it.
    std::ofstream(plain) << settings;
    fs::create_directories(DataFolder());
    fs::permissions(DataFolder(), fs::perms::owner_all, fs::perm_options::replace);
    const auto enciphered = RunCommand({EMBED_DEFAULTS_PROGRAM, "cipher", (Root() / "settings.stamp").string(), "-",
                                        DataFolder().string(), "tervalis.xml=" + plain.string()});
    if (enciphered.exitCode != 0) {
        throw std::runtime_error("the settings could not be enciphered: " + enciphered.output);
    }
    // Gives the mode the installer's test expects of stored settings, and throws when the tool has
    // left no such file.
    fs::permissions(DataFolder() / "tervalis.xml", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    return port;
}

std::string InstalledService::FlushedLog(std::uint16_t port) const
{
    // The request's result is not looked at, and -m 2 ends it after two seconds, so a service that
    // does not answer still gives its present log.
    RunCommand({"curl", "-s", "-m", "2", "-X", "POST", "-o", "/dev/null",
                "http://127.0.0.1:" + std::to_string(port) + "/api/tervalis/v2/flushlogs"});
    return Log();
}

void InstalledService::ServeDriver()
{
    StopDriver();
    driver_ = std::make_unique<Morvane::Testing::ChildProcess>(std::vector<std::string>{VARDENO_DRIVER_SIM_PROGRAM, "serve"});
    // Serving once its own endpoint is there (the last it creates).
    if (!WaitUntil([&] { return fs::exists(Root() / "run" / "VardenoDriverSim"); })) {
        throw std::runtime_error("the driver stand-in did not start serving");
    }
}

void InstalledService::StopDriver()
{
    if (driver_) {
        // A bad exit is an expectation failure and not a throw, as the destructor calls this too.
        // The reset makes a second call do nothing.
        EXPECT_TRUE(Morvane::Testing::ExitedWith(driver_->Stop())) << "vardeno_driver_sim serve";
        driver_.reset();
    }
}

std::string InstalledService::DriverStatus() const
{
    return RunCommand({VARDENO_DRIVER_SIM_PROGRAM, "status"}).output;
}

ScriptsRun::ScriptsRun(const InstalledService& service, const std::vector<std::string>& environment)
    : output_(service.Root() / "run.out")
{
    // exec replaces the shell by the script, so run_->Pid() is the script's and the SIGTERM from
    // Stop reaches it.
    run_ = std::make_unique<Morvane::Testing::ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        EnvironmentPrefix(environment) + "MORVANE_RUN_BUILT=1 exec '" + std::string(MORVANE_SOURCE_DIR) + "/scripts/run' > '" + output_.string() + "' 2>&1"});
    if (!WaitUntil([&] { return Output().find("Ctrl-C") != std::string::npos; })) {
        throw std::runtime_error("scripts/run did not serve: " + Output() + service.Log());
    }
}

std::string ScriptsRun::Output() const
{
    return Morvane::Testing::ReadFileText(output_);
}

ScriptsRun::~ScriptsRun()
{
    if (!stopped_) {
        Stop();
    }
}

std::optional<int> ScriptsRun::Stop()
{
    // Set before the signal, so the destructor does not signal again whatever the outcome. No
    // value means either that the signal could not be sent or that the run outlasted the wait.
    stopped_ = true;
    if (::kill(run_->Pid(), SIGTERM) != 0) {
        return std::nullopt;
    }
    return run_->Wait(std::chrono::seconds(120));
}

std::string MissingInOrder(const std::string& text, const std::vector<std::string>& parts)
{
    std::size_t at = 0;
    for (const std::string& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) {
            return part;
        }
        // Going on behind the match makes a part listed twice need two occurrences: in "abc",
        // {"ab", "ab"} returns "ab".
        at += part.size();
    }
    return "";
}

std::size_t CountOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // "aa" is counted twice in "aaaa", at 0 and 2. The part must not be empty, or the search would
    // not advance.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

bool Running(pid_t pid)
{
    // Signal 0 only asks whether the process exists. A zombie still answers, so its state line is
    // read as well; a Z found there makes the result false.
    return ::kill(pid, 0) == 0 &&
           RunCommand({"/bin/sh", "-c", "grep -q '^State:.*Z' /proc/" + std::to_string(pid) + "/status"}).exitCode != 0;
}

void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace Morvane::Tervalis::Testing
