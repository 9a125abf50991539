// The program vardeno_driver_sim as its users run it: serving in one process, replay and status
// from others, stopped by SIGTERM.

#include "kernel/win/vardeno/sim/tests/ServedProgram.h"
#include "platform/process/DriverProcessId.h"
#include "kernel/win/vardeno/sim/NoticeQueue.h"
#include "kernel/win/vardeno/sim/ServedStandIn.h"
#include "kernel/win/vardeno/sim/SimLog.h"
#include "platform/driver_sim/DroppedNoticesReader.h"
#include "platform/text/TextConversion.h"

#include "common/testing/FileText.h"
#include "common/testing/ProcessEnd.h"
#include "contracts/vardeno/VardenoExports.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/process/ProcessHandle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

using Morvane::Testing::RunCommand;
using Morvane::Platform::PidOfProcessId;
using Morvane::Platform::DriverSim::Testing::ServedProgram;
using Morvane::Platform::DriverSim::Testing::kProgram;

namespace {

TEST_F(ServedProgram, StatusFromAnotherProcessShowsWhatAScenarioStarted)
{
    const auto played = Run("replay " + Scenario("start.jsonl", R"({"do":"start","process":"attacker"})" "\n").string());
    ASSERT_EQ(played.exitCode, 0) << played.output;
    EXPECT_NE(played.output.find("line 1: start attacker: pid "), std::string::npos) << played.output;

    const nlohmann::json status = Status();
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["buildNumber"], 10061);
    ASSERT_EQ(status["scenarioProcesses"].size(), 1u);
    EXPECT_EQ(status["scenarioProcesses"][0]["name"], "attacker");
    EXPECT_EQ(status["scenarioProcesses"][0]["program"], "/usr/bin/sleep");
    EXPECT_EQ(status["scenarioProcesses"][0]["parentPid"], server->Pid());
    EXPECT_TRUE(status["sessions"].is_array());

    // The hash its process record carries, as sha1sum gives it of the image.
    std::string sha1 = RunCommand({"/bin/sh", "-c", "sha1sum /usr/bin/sleep | cut -c1-40 | tr a-f A-F"}).output;
    ASSERT_EQ(sha1.size(), 41u) << sha1;
    sha1.pop_back();
    EXPECT_EQ(status["scenarioProcesses"][0]["imageHash"], sha1);
}

TEST_F(ServedProgram, AMalformedLineIsReportedAndNothingIsPlayed)
{
    const auto file = Scenario("bad.jsonl", "{\"do\":\"start\",\"process\":\"a\"}\n"
                                            "\n"
                                            "{\"do\":\"fly\",\"process\":\"a\"}\n"
                                            "{\"do\":\"stop\",\"process\":\"a\"}\n");
    const auto result = Run("replay " + file.string());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("bad.jsonl: line 3: unknown step \"fly\""), std::string::npos) << result.output;

    // Still serving, and the first line was not played.
    EXPECT_TRUE(Status()["scenarioProcesses"].empty());
    EXPECT_EQ(Run("replay " + root.Path().string() + "/missing.jsonl").exitCode, 3);
    EXPECT_EQ(Run("replay").exitCode, 2);
}

TEST_F(ServedProgram, AFailedStepStopsTheScenario)
{
    const auto result = Run("replay " + Scenario("fails.jsonl", R"({"do":"stop","process":"nobody"}
{"do":"start","process":"late"})")
                                            .string());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("line 1: stop: failed: no process is named \"nobody\""), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("line 2"), std::string::npos) << result.output;
}

TEST_F(ServedProgram, AReplayWhoseClientWasKilledLetsTheNextOnePlayAtOnce)
{
    const auto waiting = Scenario("waiting.jsonl", "{\"do\":\"wait\",\"ms\":600000}\n");
    const auto quick = Scenario("quick.jsonl", "{\"do\":\"wait\",\"ms\":1}\n");
    // The quick one is tried until the waiting one plays and refuses it. A quick one that plays
    // when the waiting one asks gets the waiting one refused instead, which is then asked again.
    std::optional<Morvane::Testing::ChildProcess> client;
    Morvane::Testing::CommandResult refused;
    for (int i = 0; i < 500; ++i) {
        if (!client || client->Wait(std::chrono::milliseconds(0))) {
            client.emplace(std::vector<std::string>{kProgram, "replay", waiting.string()});
        }
        refused = Run("replay " + quick.string());
        if (refused.output.find("another scenario is playing") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(refused.output.find("another scenario is playing"), std::string::npos) << refused.output;

    ASSERT_EQ(::kill(client->Pid(), SIGKILL), 0);
    const auto ended = client->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
    // Its wait is given up as soon as the stand-in sees the client gone.
    Morvane::Testing::CommandResult played;
    for (int i = 0; i < 500; ++i) {
        played = Run("replay " + quick.string());
        if (played.exitCode == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(played.exitCode, 0) << played.output;
}

TEST_F(ServedProgram, ReplayPrintsAScenariosNamesWithTheirControlCharactersEscaped)
{
    // A terminal's escape sequences (window title, bold, hidden text) and line breaks in a program
    // argument, a connection's address and a registry value name. The argument is the shell's $0,
    // so the process lives on until it is stopped (sleep itself would end at once on such a text).
    const auto played = Run("replay " + Scenario("escapes.jsonl", R"({"do":"start","process":"evil","program":"/bin/sh","arguments":["-c","exec sleep 1000","1000\n\u001b]0;owned\u0007"]}
{"do":"connect","connection":"remote","address":"192.0.2.7\u001b[1m","port":445,"family":"ipv4"}
{"do":"ask-registry","process":"evil","operation":"set-value","key":"\\REGISTRY\\MACHINE\\SOFTWARE","value":"Run\u001b[8m","type":1,"size":2}
{"do":"stop","process":"evil"}
)").string());
    for (const std::string escaped : {" 1000\\n\\x1B]0;owned\\x07", "192.0.2.7\\x1B[1m", "Run\\x1B[8m"}) {
        EXPECT_NE(played.output.find(escaped), std::string::npos) << escaped << " in " << played.output;
    }
    for (const char control : {'\x1b', '\x07', '\r'}) {
        EXPECT_EQ(played.output.find(control), std::string::npos) << static_cast<int>(control) << " in " << played.output;
    }
}

TEST_F(ServedProgram, OtherUsersAreNotServed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // The machine root must be reachable by the other user for the refusal to be the endpoint's.
    std::filesystem::permissions(root.Path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const auto result = RunCommand({"/bin/sh", "-c",
                                    "setpriv --reuid=65534 --regid=65534 --clear-groups -- " + kProgram + " status 2>&1"});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_NE(result.output.find("no serving stand-in can be reached: Access is denied"), std::string::npos)
        << result.output;
}

TEST_F(ServedProgram, SigtermEndsServingItsChildrenAndItsEndpoints)
{
    ASSERT_EQ(Run("replay " + Scenario("two.jsonl", R"({"do":"start","process":"a"}
{"do":"start","process":"b","program":"/bin/sleep","arguments":["1000"]})")
                                  .string())
                  .exitCode,
              0);
    std::vector<int> children;
    const nlohmann::json status = Status();
    for (const auto& process : status["scenarioProcesses"]) {
        children.push_back(process["pid"].get<int>());
        EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(children.back())));
    }
    ASSERT_EQ(children.size(), 2u);

    ASSERT_EQ(::kill(server->Pid(), SIGTERM), 0);
    const auto ended = server->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(Morvane::Testing::ExitedWith(ended));
    for (int child : children) {
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child))) << child;
    }
    EXPECT_TRUE(std::filesystem::is_empty(RunFolder()));

    std::ifstream log(root.Path() / "drives" / "C" / "ProgramData" / "Morvane" / "DriverSim" / "vardeno_driver_sim.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("[info] SIGTERM received"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("[info] Stopped"), std::string::npos);

    EXPECT_EQ(RunCommand({kProgram, "status"}).exitCode, 3);
}

// A dropper of the stand-in's own program, with real threads, starts its payload itself.
TEST_F(ServedProgram, ScenarioProcessesHaveRealChildrenAndThreads)
{
    const auto played = Run("replay " + Scenario("family.jsonl", R"({"do":"start","process":"dropper","threads":2}
{"do":"start","process":"payload","parent":"dropper"}
{"do":"remote-thread","process":"payload","target":"dropper","thread":"dropper#2"})")
                                            .string());
    ASSERT_EQ(played.exitCode, 0) << played.output;
    const nlohmann::json status = Status();
    std::map<std::string, nlohmann::json> processes;
    for (const auto& process : status["scenarioProcesses"]) {
        processes[process["name"].get<std::string>()] = process;
    }
    ASSERT_EQ(processes.size(), 2u) << status.dump();
    const auto& dropper = processes["dropper"];
    const auto& payload = processes["payload"];
    EXPECT_EQ(std::filesystem::canonical(dropper["program"].get<std::string>()), std::filesystem::canonical(kProgram));
    EXPECT_EQ(dropper["parentPid"], server->Pid());
    EXPECT_EQ(payload["parentPid"], dropper["pid"]);
    EXPECT_EQ(payload["program"], "/usr/bin/sleep");

    const std::string payloadPid = std::to_string(payload["pid"].get<int>());
    std::ifstream procStatus("/proc/" + payloadPid + "/status");
    std::string line;
    while (std::getline(procStatus, line) && line.rfind("PPid:", 0) != 0) {
    }
    EXPECT_EQ(std::stoi(line.substr(5)), dropper["pid"].get<int>());
    ASSERT_EQ(dropper["threads"].size(), 2u);
    for (const auto& thread : dropper["threads"]) {
        EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(dropper["pid"].get<int>()) + "/task/" +
                                            std::to_string(thread.get<int>())));
    }
    EXPECT_NE(played.output.find("start payload: pid " + payloadPid + ", /usr/bin/sleep 3600, child of dropper (pid " +
                                 std::to_string(dropper["pid"].get<int>()) + ")"),
              std::string::npos)
        << played.output;
    EXPECT_NE(played.output.find(": thread " + std::to_string(dropper["threads"][1].get<int>())), std::string::npos)
        << played.output;

    // Stopping the stand-in ends the whole family.
    ASSERT_EQ(::kill(server->Pid(), SIGTERM), 0);
    ASSERT_TRUE(server->Wait(std::chrono::seconds(30)));
    // Gone, or ended and waiting to be collected by whoever inherited it.
    std::ifstream after("/proc/" + payloadPid + "/status");
    std::string state;
    while (std::getline(after, state) && state.rfind("State:", 0) != 0) {
    }
    EXPECT_TRUE(state.empty() || state.find('Z') != std::string::npos || state.find('X') != std::string::npos) << state;
}

// Whether the process behind the pidfd ends within ten seconds (an ended process not collected
// yet counts).
bool EndsSoon(int pidfd)
{
    pollfd item{pidfd, POLLIN, 0};
    for (int waited = 0; waited < 1000; ++waited) {
        if (::poll(&item, 1, 10) == 1) {
            return true;
        }
    }
    return false;
}

// Killed (SIGKILL), the stand-in cannot end its scenario's processes itself: they end all the
// same, the plain programs and its own, stopped or not, and their children.
TEST_F(ServedProgram, ScenarioProcessesEndWhenTheStandInIsKilled)
{
    ASSERT_EQ(Run("replay " + Scenario("family.jsonl", R"({"do":"start","process":"dropper","threads":1}
{"do":"start","process":"payload","parent":"dropper"}
{"do":"start","process":"attacker"}
{"do":"start","process":"suspended","program":"/bin/sleep","arguments":["1000"]}
{"do":"start","process":"stoppedHelper","threads":1})")
                                  .string())
                  .exitCode,
              0);
    std::map<std::string, Morvane::Platform::FileDescriptor> processes;
    const nlohmann::json status = Status();
    for (const auto& process : status["scenarioProcesses"]) {
        const auto pid = process["pid"].get<pid_t>();
        processes.emplace(process["name"].get<std::string>(),
                          Morvane::Platform::FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
        if (process["name"] == "suspended" || process["name"] == "stoppedHelper") {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        }
    }
    ASSERT_EQ(processes.size(), 5u);

    ASSERT_EQ(::kill(server->Pid(), SIGKILL), 0);
    const auto ended = server->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
    server.reset();
    for (const auto& [name, pidfd] : processes) {
        ASSERT_TRUE(pidfd.Valid()) << name;
        EXPECT_TRUE(EndsSoon(pidfd.Get())) << name << " runs on after the stand-in was killed";
    }
}

// Waits until every thread of the process is stopped (SIGSTOP takes hold only once each has run),
// ten seconds at most; whether they all were.
bool AwaitEveryThreadStopped(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto allStopped = [pid] {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream stat(task.path() / "stat");
            const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto state = text.rfind(") ");
            if (state == std::string::npos || state + 2 >= text.size() || text[state + 2] != 'T') {
                return false;
            }
        }
        return !error;
    };
    while (!allStopped()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A scenario whose step waits on a process stopped from outside (as the service suspends one)
// lets another scenario play meanwhile, and plays on once the process continues.
TEST_F(ServedProgram, AScenarioWaitingOnAStoppedProcessLetsAnotherPlay)
{
    const auto documents = root.Path() / "drives" / "C" / "Users" / "Public" / "Documents";
    std::filesystem::create_directories(documents);
    std::ofstream(documents / "a.txt") << "plain";
    std::ofstream(documents / "b.txt") << "plain";
    ASSERT_EQ(Run("replay " + Scenario("start.jsonl", R"({"do":"start","process":"editor"})" "\n").string()).exitCode, 0);
    const auto editor = Status()["scenarioProcesses"][0]["pid"].get<pid_t>();
    ASSERT_EQ(::kill(editor, SIGSTOP), 0);
    ASSERT_TRUE(AwaitEveryThreadStopped(editor)) << "the editor did not stop within 10 s";

    const auto waiting = Scenario("waiting.jsonl",
                                  R"({"do":"write","process":"editor","text":"X","path":"C:\\Users\\Public\\Documents\\a.txt"})" "\n");
    Morvane::Testing::ChildProcess waitingClient({"/bin/sh", "-c", kProgram + " replay " + waiting.string() + " > " +
                                                     (root.Path() / "waiting.out").string() + " 2>&1"});
    // Playing, and so waiting on the editor, once the log says it plays.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (LogText().find("Playing scenario " + waiting.string()) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(LogText().find("Playing scenario " + waiting.string()), std::string::npos)
        << "the waiting scenario did not play within 30 s: " << LogText();

    const auto other = Scenario("other.jsonl", R"({"do":"start","process":"other"}
{"do":"write","process":"other","text":"Y","path":"C:\\Users\\Public\\Documents\\b.txt"}
{"do":"stop","process":"other"}
)");
    // Refused only until the waiting one has reached its wait.
    Morvane::Testing::CommandResult played = Run("replay " + other.string());
    while (played.output.find("another scenario is playing") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        played = Run("replay " + other.string());
    }
    EXPECT_EQ(played.exitCode, 0) << "within 30 s of the waiting scenario's start: " << played.output;
    EXPECT_EQ(Morvane::Testing::ReadFileText(documents / "b.txt"), "Ylain");
    EXPECT_EQ(Morvane::Testing::ReadFileText(documents / "a.txt"), "plain") << "the editor's step waits while it is stopped";

    ASSERT_EQ(::kill(editor, SIGCONT), 0);
    EXPECT_TRUE(Morvane::Testing::ExitedWith(waitingClient.Wait(std::chrono::seconds(30))))
        << Morvane::Testing::ReadFileText(root.Path() / "waiting.out");
    EXPECT_EQ(Morvane::Testing::ReadFileText(documents / "a.txt"), "Xlain");
}

// A stand-in that starts where an earlier one left snapshot folders (killed with sessions open).
class ServedAfterAnotherStandIn : public ServedProgram {
protected:
    void SetUp() override
    {
        const auto store = root.Path() / "driver_sim" / "snapshots";
        for (const auto& [folder, files] : {std::pair{"0A1B2C3D-0001-0002-0304-05060708090A", 2},
                                            std::pair{"0A1B2C3D-0001-0002-0304-05060708090B", 3},
                                            std::pair{"keep-me", 1}}) {
            std::filesystem::create_directories(store / folder);
            for (int i = 1; i <= files; ++i) {
                std::ofstream(store / folder / (std::to_string(i) + ".snapshot")) << "copy";
            }
        }
        ServedProgram::SetUp();
    }
};

TEST_F(ServedAfterAnotherStandIn, RemovesTheSnapshotFoldersOfSessionsItNoLongerHasAndSaysSo)
{
    const auto store = root.Path() / "driver_sim" / "snapshots";
    EXPECT_FALSE(std::filesystem::exists(store / "0A1B2C3D-0001-0002-0304-05060708090A"));
    EXPECT_FALSE(std::filesystem::exists(store / "0A1B2C3D-0001-0002-0304-05060708090B"));
    EXPECT_TRUE(std::filesystem::exists(store / "keep-me" / "1.snapshot"));
    const std::string log = LogText();
    EXPECT_NE(log.find("[warning] Removed the snapshot folders of 2 session(s) this stand-in no longer has, with the 5 "
                       "snapshot file(s) they held: the files those sessions kept can no longer be restored"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[warning] Left alone in the snapshot store: \"" + (store / "keep-me").string() +
                       "\" is not a session's snapshot folder"),
              std::string::npos)
        << log;
}

// A stand-in started as a fresh login starts it, with a soft descriptor limit far below the hard.
class ServedUnderALowDescriptorLimit : public ServedProgram {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
        if (original.rlim_max == RLIM_INFINITY || original.rlim_max <= kLowered) {
            GTEST_SKIP() << "the hard descriptor limit leaves no room above " << kLowered;
        }
        const rlimit lowered{kLowered, original.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        ServedProgram::SetUp();  // the program inherits the lowered limit
        ::setrlimit(RLIMIT_NOFILE, &original);
    }

    static constexpr rlim_t kLowered = 256;
    rlimit original{};
};

TEST_F(ServedUnderALowDescriptorLimit, RaisesItsDescriptorLimitToTheHardLimitAndLogsIt)
{
    rlimit served{};
    ASSERT_EQ(::prlimit(server->Pid(), RLIMIT_NOFILE, nullptr, &served), 0);
    EXPECT_EQ(served.rlim_cur, original.rlim_max);
    EXPECT_EQ(served.rlim_max, original.rlim_max);
    const std::string log = LogText();
    EXPECT_NE(log.find("[info] Descriptor limit: " + std::to_string(original.rlim_max) + " open files (raised from " +
                       std::to_string(kLowered) + " to the hard limit)"),
              std::string::npos)
        << log;
}

TEST_F(ServedProgram, TheDropperFamilyExamplePlays)
{
    const auto documents = root.Path() / "drives" / "C" / "Users" / "Public" / "Documents";
    std::filesystem::create_directories(documents);
    const auto played = Run("replay " + std::string(VARDENO_SCENARIO_EXAMPLES) + "/dropper-family.jsonl");
    ASSERT_EQ(played.exitCode, 0) << played.output;
    const auto folder = documents / "Family.locked";
    EXPECT_FALSE(std::filesystem::exists(documents / "Family"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "photo.png"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "report.pdf.locked"));
    EXPECT_FALSE(std::filesystem::exists(folder / "report.pdf"));
    std::ifstream photo(folder / "photo.png", std::ios::binary);
    std::string header(8, '\0');
    photo.read(header.data(), 8);
    EXPECT_NE(header, "\x89PNG\r\n\x1a\n");  // enciphered where the first span lies
}

// What the library's client hears through its callbacks.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<std::u16string, std::uint64_t>> writes;    // path, process id
    std::vector<std::pair<std::u16string, std::uint32_t>> restores;  // path, result
};
Heard heard;

void OnFileWrite(const char16_t* path, std::uint64_t id, const VardenoDataRange*, const VardenoDataRange*, std::uint32_t)
{
    std::lock_guard lock(heard.mutex);
    heard.writes.emplace_back(path, id);
}

void OnFileRestore(const char16_t* path, const char16_t*, std::uint64_t, std::uint32_t result)
{
    std::lock_guard lock(heard.mutex);
    heard.restores.emplace_back(path, result);
}

// The driver API library, loaded as a client loads it, done with and closed at the end.
class DriverApi {
public:
    DriverApi() : library_(::dlopen(VARDENO_DRIVER_API_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
    ~DriverApi()
    {
        if (library_ != nullptr) {
            Get<decltype(VardenoDone)>("VardenoDone")();
            ::dlclose(library_);
        }
    }
    bool Loaded() const { return library_ != nullptr; }

    template <class Function>
    Function* Get(const char* name) const
    {
        return reinterpret_cast<Function*>(::dlsym(library_, name));
    }

private:
    void* library_;
};

#define VARDENO(name) api.Get<decltype(name)>(#name)

// Creates and starts a client session that watches the text files of the public documents.
testing::AssertionResult WatchDocuments(DriverApi& api, VardenoGuid& session, VardenoSessionParameters& parameters)
{
    if (const auto status = VARDENO(VardenoCreateSession)(&session, &parameters); status != 0) {
        return testing::AssertionFailure() << "the session was not created: " << status;
    }
    const std::uint32_t maskType = 0;
    const VardenoFileRange range{0, 0};
    if (const auto status =
            VARDENO(VardenoAddFileMask)(&session, u"C:\\Users\\Public\\Documents\\*.txt", &maskType, &range);
        status != 0) {
        return testing::AssertionFailure() << "the mask was not added: " << status;
    }
    const std::uint8_t features = 1;
    if (const auto status = VARDENO(VardenoStartSession)(&session, &features); status != 0) {
        return testing::AssertionFailure() << "the session was not started: " << status;
    }
    return testing::AssertionSuccess();
}

TEST(ServedStandIn, AnswersTheServicesDroppedNoticesQuestionWithWhatItsKeptSessionDropped)
{
    namespace Sim = Morvane::Platform::DriverSim;
    namespace Api = Morvane::Kernel::Vardeno::Driver::Api;
    Morvane::Testing::ScopedMachineRoot root;
    Sim::SimLog log(std::nullopt, false);
    Sim::ServedStandIn server(log);
    ASSERT_EQ(server.Start(), 0u);
    DriverApi api;
    ASSERT_TRUE(api.Loaded()) << ::dlerror();
    ASSERT_EQ(VARDENO(VardenoInit)(VARDENO_API_VERSION), 0u);
    auto parameters = std::make_unique<VardenoSessionParameters>();
    VardenoGuid session{};
    ASSERT_TRUE(WatchDocuments(api, session, *parameters));
    const std::vector<Sim::SessionView> sessions = server.StandIn().Filter().Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const std::string id = Morvane::Platform::Text::WideToUtf8(Sim::SessionIdText(sessions.front().id));

    Sim::DroppedNoticesReader reader;
    auto answer = reader.Read(id);
    ASSERT_TRUE(answer) << "the stand-in answers";
    EXPECT_EQ(answer->total, 0u);
    EXPECT_FALSE(answer->handingOver);

    // The client's connection ends as a killed client's does (VardenoDone would stop the session):
    // kept, the session queues what a flood of reads tells.
    ASSERT_TRUE(sessions.front().connection);
    server.StandIn().Filter().ConnectionEnded(*sessions.front().connection);
    ASSERT_TRUE(server.StandIn().Filter().Sessions().at(0).kept);
    Api::FileReadNotification read;
    read.id = 4242;
    for (std::size_t i = 0; i < Sim::kMaxQueuedNotices + 100; ++i) {
        server.StandIn().Filter().Broadcast(read);
    }

    answer = reader.Read(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->total, 100u);
    ASSERT_EQ(answer->processes.size(), 1u);
    EXPECT_EQ(answer->processes[0].pid, 4242u);
    EXPECT_EQ(answer->processes[0].dropped, 100u);
    EXPECT_FALSE(answer->handingOver) << "no client is being told anything";
    EXPECT_EQ(reader.Read("00000000-0000-0000-0000-000000000000")->total, 0u) << "a session the stand-in does not know";
    server.Stop();
}

TEST_F(ServedProgram, EncipheredDocumentsAreReportedAndRestoredForTheClient)
{
    {
        std::lock_guard lock(heard.mutex);
        heard.writes.clear();  // what an earlier run of this test in the program heard
        heard.restores.clear();
    }
    const auto documents = root.Path() / "drives" / "C" / "Users" / "Public" / "Documents";
    std::filesystem::create_directories(documents);
    for (int i = 1; i <= 10; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "doc%02d.txt", i);
        std::ofstream(documents / name) << "Document " << i << ": " << std::string(100 * i, static_cast<char>('a' + i));
    }
    const auto list = root.Path() / "documents.sha256";
    ASSERT_EQ(RunCommand({"/bin/sh", "-c", "cd '" + documents.string() + "' && sha256sum doc*.txt > '" + list.string() + "'"})
                  .exitCode,
              0);
    const auto verify = [&] {
        return RunCommand({"/bin/sh", "-c", "cd '" + documents.string() + "' && sha256sum --quiet -c '" + list.string() + "' 2>/dev/null"})
            .exitCode;
    };

    // A client session of the library, watching the documents.
    DriverApi api;
    ASSERT_TRUE(api.Loaded()) << ::dlerror();
    ASSERT_EQ(VARDENO(VardenoInit)(VARDENO_API_VERSION), 0u);
    auto parameters = std::make_unique<VardenoSessionParameters>();
    parameters->onFileWrite = &OnFileWrite;
    parameters->onFileRestore = &OnFileRestore;
    VardenoGuid session{};
    ASSERT_TRUE(WatchDocuments(api, session, *parameters));

    const auto played = Run("replay " + std::string(VARDENO_SCENARIO_EXAMPLES) + "/encipher-documents.jsonl");
    ASSERT_EQ(played.exitCode, 0) << played.output;
    const nlohmann::json status = Status();
    ASSERT_EQ(status["scenarioProcesses"].size(), 1u);
    const auto attacker = status["scenarioProcesses"][0]["id"].get<std::uint64_t>();

    // Ten change notifications, each naming the real process; every file has changed.
    {
        std::lock_guard lock(heard.mutex);
        ASSERT_EQ(heard.writes.size(), 10u) << played.output;
        std::set<std::u16string> paths;
        for (const auto& [path, id] : heard.writes) {
            EXPECT_EQ(id, attacker);
            paths.insert(path);
        }
        EXPECT_EQ(paths.size(), 10u);
        EXPECT_TRUE(paths.count(u"C:\\Users\\Public\\Documents\\doc07.txt"));
    }
    EXPECT_NE(verify(), 0);
    EXPECT_EQ(RunCommand({"/bin/sh", "-c", "cd '" + documents.string() + "' && sha256sum -c '" + list.string() +
                                                  "' 2>/dev/null | grep -c FAILED"})
                  .output,
              "10\n");

    // The process as the library describes it: its real image and command line, and the ids by
    // which its owner is found.
    auto information = std::make_unique<VardenoProcessInformation>();
    ASSERT_EQ(VARDENO(VardenoGetProcessInformation)(attacker, information.get()), 0u);
    EXPECT_EQ(std::u16string(information->imagePath), u"Z:\\usr\\bin\\sleep");
    EXPECT_EQ(std::u16string(information->secondText), u"/usr/bin/sleep 3600");
    EXPECT_EQ(information->processId, attacker);
    EXPECT_EQ(information->value2, PidOfProcessId(attacker)) << "its Windows id, the pid";
    EXPECT_EQ(information->value3, static_cast<std::uint32_t>(server->Pid()));
    const auto process = Morvane::Platform::ProcessHandle::Open(information->value2);
    ASSERT_TRUE(process);
    const auto owner = process->Owner();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, ::geteuid());

    // Another process sees the session, the process and its ten files.
    ASSERT_EQ(status["sessions"].size(), 1u);
    EXPECT_EQ(status["sessions"][0]["state"], "started");
    ASSERT_EQ(status["sessions"][0]["modifiedFiles"].size(), 1u);
    const auto& changed = status["sessions"][0]["modifiedFiles"][0];
    EXPECT_EQ(changed["actor"]["id"], attacker);
    EXPECT_EQ(changed["files"].size(), 10u);

    // Restoration brings every file back, and the client hears of each before it returns.
    ASSERT_EQ(VARDENO(VardenoRestoreFilesModifiedByProcess)(&session, attacker), 0u);
    {
        std::lock_guard lock(heard.mutex);
        EXPECT_EQ(heard.restores.size(), 10u);
        for (const auto& [path, result] : heard.restores) {
            EXPECT_EQ(result, 0u);
        }
    }
    EXPECT_EQ(verify(), 0);
    // The process's record has the restoration: ten files, the last after its last change.
    const nlohmann::json restored = Status()["scenarioProcesses"][0];
    EXPECT_EQ(restored["restoredFiles"], 10);
    EXPECT_EQ(restored["changes"], 10);
    ASSERT_TRUE(restored["restoredMs"].is_number() && restored["firstChangeMs"].is_number()) << restored.dump();
    EXPECT_GE(restored["restoredMs"].get<std::uint64_t>(), restored["firstChangeMs"].get<std::uint64_t>());

    ASSERT_EQ(VARDENO(VardenoCleanupSnapshotsByProcess)(&session, attacker), 0u);
    EXPECT_TRUE(Status()["sessions"][0]["modifiedFiles"].empty());

    EXPECT_EQ(VARDENO(VardenoStopSession)(&session), 0u);
    EXPECT_EQ(VARDENO(VardenoDeleteSession)(&session), 0u);
    EXPECT_EQ(VARDENO(VardenoDone)(), 0u);
}

// The process a client ends from outside once it hears that the process changed a file; with
// stopFirst, it stops the process (as the service suspends one) and ends it once it is stopped.
struct EndOnWrite {
    std::u16string path;
    bool stopFirst = false;
    std::atomic<std::uint64_t> ended{0};  // the driver's id of the process ended
};
EndOnWrite endOnWrite;

// Waits until the process's state (from /proc/<pid>/stat) is one of the states given, or it is
// gone; whether it came within the time.
bool AwaitState(std::uint32_t pid, std::string_view states, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto state = text.rfind(") ");
        if (!stat || state == std::string::npos || states.find(text[state + 2]) != std::string_view::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs on the library's callback thread while the stand-in waits for its reply (10 s at most),
// so it does not wait for the end: the kill has taken hold once kill() returns (the process is
// ending, and the stand-in plays none of its later steps), which the stand-in sees as it looks at
// the process before its next step. A stop must have taken hold before the kill, or the kill
// would overtake it and no stop would be seen.
void EndTheWriter(const char16_t* path, std::uint64_t id, const VardenoDataRange*, const VardenoDataRange*, std::uint32_t)
{
    if (path != endOnWrite.path || endOnWrite.ended != 0) {
        return;
    }
    const std::uint32_t pid = PidOfProcessId(id);
    if (endOnWrite.stopFirst) {
        ::kill(static_cast<pid_t>(pid), SIGSTOP);
        EXPECT_TRUE(AwaitState(pid, "TZX", std::chrono::seconds(5))) << "process " << pid << " did not stop within 5 s";
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    endOnWrite.ended = id;
}

std::mutex processEventsMutex;
std::vector<std::pair<std::uint64_t, std::uint32_t>> processEvents;  // process id, event

void OnProcessEvent(std::uint64_t processId, std::uint64_t, std::uint32_t* event)
{
    std::lock_guard lock(processEventsMutex);
    processEvents.emplace_back(processId, *event);
}

// Three cooperating processes change four files each; a client ends one from outside once it
// has changed its second file. With --keep-going the other two still change all of theirs.
TEST_F(ServedProgram, KeepGoingPlaysTheOtherProcessesOnWhenOneIsEndedFromOutside)
{
    const auto documents = root.Path() / "drives" / "C" / "Users" / "Public" / "Documents";
    std::filesystem::create_directories(documents);
    const auto name = [](char process, int i) { return std::string(1, process) + std::to_string(i) + ".txt"; };
    for (const char process : {'a', 'b', 'c'}) {
        for (int i = 1; i <= 4; ++i) {
            std::ofstream(documents / name(process, i)) << "plain";
        }
    }
    std::string lines = R"({"do":"start","process":"a"}
{"do":"start","process":"b"}
{"do":"start","process":"c"}
)";
    for (int i = 1; i <= 4; ++i) {
        for (const char process : {'a', 'b', 'c'}) {
            lines += R"({"do":"write","process":")" + std::string(1, process) +
                     R"(","path":"C:\\Users\\Public\\Documents\\)" + name(process, i) + R"(","text":"CHANGED"})" + "\n";
        }
    }

    DriverApi api;
    ASSERT_TRUE(api.Loaded()) << ::dlerror();
    ASSERT_EQ(VARDENO(VardenoInit)(VARDENO_API_VERSION), 0u);
    auto parameters = std::make_unique<VardenoSessionParameters>();
    parameters->onFileWrite = &EndTheWriter;
    endOnWrite.path = u"C:\\Users\\Public\\Documents\\b2.txt";
    endOnWrite.stopFirst = false;
    endOnWrite.ended = 0;
    VardenoGuid session{};
    ASSERT_TRUE(WatchDocuments(api, session, *parameters));

    const auto played = Run("replay --keep-going " + Scenario("three.jsonl", lines).string());
    EXPECT_EQ(played.exitCode, 4) << played.output;
    const std::uint32_t victim = PidOfProcessId(endOnWrite.ended);
    ASSERT_NE(victim, 0u) << played.output;
    const auto notPlayed = [&](int line, int file) {
        return "line " + std::to_string(line) + ": write C:\\Users\\Public\\Documents\\b" + std::to_string(file) +
               ".txt by b (pid " + std::to_string(victim) + "): not played: process \"b\" was ended from outside (signal 9)";
    };
    EXPECT_NE(played.output.find(notPlayed(11, 3)), std::string::npos) << played.output;
    EXPECT_NE(played.output.find(notPlayed(14, 4)), std::string::npos) << played.output;
    EXPECT_NE(played.output.find("three.jsonl: process b was ended before the scenario finished; its later steps were not played"),
              std::string::npos)
        << played.output;
    // The record of each process, after the last step line.
    EXPECT_NE(played.output.find("process b: pid=" + std::to_string(victim) +
                                 " changes=2 changes_before_stop=2 first_change_ms="),
              std::string::npos)
        << played.output;
    EXPECT_NE(played.output.find(" stopped_ms=- ended_ms="), std::string::npos) << played.output;
    EXPECT_NE(played.output.find(" ended_by=outside signal=9\n"), std::string::npos) << played.output;
    EXPECT_NE(played.output.find("process a: pid="), std::string::npos) << played.output;
    EXPECT_GT(played.output.find("process a: pid="), played.output.find("line 15:")) << played.output;
    for (const char process : {'a', 'b', 'c'}) {
        for (int i = 1; i <= 4; ++i) {
            std::ifstream in(documents / name(process, i));
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, process == 'b' && i > 2 ? "plain" : "CHANGED") << name(process, i);
        }
    }

    // Without --keep-going the first step of the ended process ends the replay, with exit code 4.
    const auto stopped = Run("replay " + Scenario("late.jsonl", R"({"do":"write","process":"b","path":"C:\\Users\\Public\\Documents\\b3.txt","text":"x"})" "\n" R"({"do":"write","process":"a","path":"C:\\Users\\Public\\Documents\\a3.txt","text":"y"})").string());
    EXPECT_EQ(stopped.exitCode, 4) << stopped.output;
    EXPECT_NE(stopped.output.find("line 1: write C:\\Users\\Public\\Documents\\b3.txt by b (pid " + std::to_string(victim) +
                                  "): not played: process \"b\" was ended from outside (signal 9)"),
              std::string::npos)
        << stopped.output;
    EXPECT_EQ(stopped.output.find("line 2:"), std::string::npos) << stopped.output;
    EXPECT_EQ(Run("replay --keep-going").exitCode, 2);

    EXPECT_EQ(VARDENO(VardenoStopSession)(&session), 0u);
    EXPECT_EQ(VARDENO(VardenoDeleteSession)(&session), 0u);
}

// A process the session's client stops and then ends (as the service suspends and terminates
// one) once it has changed its second of five documents: the replay ends at its next step with
// exit code 4, the client hears of its end, and its record has the stop, the end and the changes.
TEST_F(ServedProgram, AProcessStoppedAndEndedFromOutsideEndsTheReplayWithItsRecord)
{
    const auto documents = root.Path() / "drives" / "C" / "Users" / "Public" / "Documents";
    std::filesystem::create_directories(documents);
    std::string lines = R"({"do":"start","process":"attacker"})" "\n";
    for (int i = 1; i <= 5; ++i) {
        std::ofstream(documents / ("d" + std::to_string(i) + ".txt")) << "plain";
        lines += R"({"do":"write","process":"attacker","path":"C:\\Users\\Public\\Documents\\d)" + std::to_string(i) +
                 R"(.txt","text":"CHANGED"})" "\n";
    }
    lines += R"({"do":"stop","process":"attacker"})" "\n";

    DriverApi api;
    ASSERT_TRUE(api.Loaded()) << ::dlerror();
    ASSERT_EQ(VARDENO(VardenoInit)(VARDENO_API_VERSION), 0u);
    auto parameters = std::make_unique<VardenoSessionParameters>();
    parameters->onFileWrite = &EndTheWriter;
    parameters->onProcessCreateDelete = &OnProcessEvent;
    {
        std::lock_guard lock(processEventsMutex);
        processEvents.clear();  // what an earlier run of this test in the program heard
    }
    endOnWrite.path = u"C:\\Users\\Public\\Documents\\d2.txt";
    endOnWrite.stopFirst = true;
    endOnWrite.ended = 0;
    VardenoGuid session{};
    ASSERT_TRUE(WatchDocuments(api, session, *parameters));

    const auto played = Run("replay " + Scenario("five.jsonl", lines).string());
    EXPECT_EQ(played.exitCode, 4) << played.output;
    const std::uint64_t victim = endOnWrite.ended;
    ASSERT_NE(victim, 0u) << played.output;
    const std::string pid = std::to_string(PidOfProcessId(victim));
    EXPECT_NE(played.output.find("line 4: write C:\\Users\\Public\\Documents\\d3.txt by attacker (pid " + pid +
                                 "): not played: process \"attacker\" was ended from outside (signal 9)\n"
                                 "process attacker: pid=" + pid + " changes=2 changes_before_stop=2 first_change_ms="),
              std::string::npos)
        << played.output;
    EXPECT_NE(played.output.find(" ended_by=outside signal=9\n"), std::string::npos) << played.output;
    EXPECT_EQ(played.output.find("stopped_ms=-"), std::string::npos) << played.output;
    EXPECT_EQ(played.output.find("line 5:"), std::string::npos) << played.output;

    const nlohmann::json status = Status();
    ASSERT_EQ(status["scenarioProcesses"].size(), 1u);
    const auto& record = status["scenarioProcesses"][0];
    EXPECT_EQ(record["running"], false);
    EXPECT_EQ(record["endedBy"], "outside");
    EXPECT_EQ(record["signal"], 9);
    EXPECT_TRUE(record["exitStatus"].is_null());
    EXPECT_EQ(record["changes"], 2);
    EXPECT_EQ(record["changesBeforeStop"], 2);
    ASSERT_TRUE(record["firstChangeMs"].is_number() && record["stoppedMs"].is_number() && record["endedMs"].is_number())
        << record.dump();
    EXPECT_LE(record["firstChangeMs"].get<std::uint64_t>(), record["stoppedMs"].get<std::uint64_t>());
    EXPECT_LE(record["stoppedMs"].get<std::uint64_t>(), record["endedMs"].get<std::uint64_t>());

    // The client heard of the process's start and of its end, once each.
    for (int waited = 0; waited < 3000; ++waited) {
        {
            std::lock_guard lock(processEventsMutex);
            if (processEvents.size() >= 2) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard lock(processEventsMutex);
        EXPECT_EQ(processEvents, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                                     {victim, VARDENO_PROCESS_CREATED}, {victim, VARDENO_PROCESS_EXITED}}));
    }
    for (int i = 1; i <= 5; ++i) {
        std::ifstream in(documents / ("d" + std::to_string(i) + ".txt"));
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, i <= 2 ? "CHANGED" : "plain") << i;
    }
    EXPECT_EQ(VARDENO(VardenoStopSession)(&session), 0u);
    EXPECT_EQ(VARDENO(VardenoDeleteSession)(&session), 0u);
}

// The attack of scripts/attack with no service: it plays to the end and every one of the 100
// demo documents stays enciphered, the reference the protection is judged against.
TEST_F(ServedProgram, WithoutProtectionTheAttackPlaysToTheEndAndLosesEveryDocument)
{
    const auto result = RunCommand({"/bin/sh", "-c",
                                    "MORVANE_BUILD_DIR='" MORVANE_BUILD_DIR "' '" MORVANE_SOURCE_DIR
                                    "/scripts/attack' --unprotected 2>&1"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const nlohmann::json status = Status();
    ASSERT_EQ(status["scenarioProcesses"].size(), 1u) << result.output;
    const auto& attacker = status["scenarioProcesses"][0];
    const std::string pid = std::to_string(attacker["pid"].get<std::int64_t>());
    for (const std::string& line : {
             "attack: 100 documents under C:\\Users\\Public\\Documents\\Demo, attacker pid " + pid + "\n",
             std::string("replay (exit 0): line 305: stop attacker: pid ") + pid + " ended",
             "process attacker: pid=" + pid + " changes=100 changes_before_stop=100 first_change_ms=",
             std::string(" stopped_ms=- ended_ms="),
             std::string(" ended_by=scenario signal=9\n"),
             std::string("result: 0 of 100 documents intact, 100 lost\n"),
         }) {
        EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
    }
    EXPECT_EQ(attacker["endedBy"], "scenario");
    EXPECT_EQ(attacker["changes"], 100);

    // The documents as the one rule makes them: 4 to 16 KiB of lines of text, each its own,
    // listed by names relative to the documents folder; every one enciphered now.
    const auto documents = root.Path() / "drives" / "C" / "Users" / "Public" / "Documents";
    std::ifstream list(documents / "Demo.sha256");
    std::set<std::string> hashes;
    std::string hash;
    std::string name;
    for (int i = 1; list >> hash >> name; ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "Demo/doc%03d.txt", i);
        EXPECT_EQ(name, expected);
        hashes.insert(hash);
        const auto size = std::filesystem::file_size(documents / name);
        EXPECT_GE(size, 4096u) << name;
        EXPECT_LE(size, 16384u) << name;
    }
    EXPECT_EQ(hashes.size(), 100u);
    EXPECT_EQ(RunCommand({"/bin/sh", "-c", "cd '" + documents.string() + "' && sha256sum -c Demo.sha256 2>/dev/null | grep -c ': FAILED$'"})
                  .output,
              "100\n");
}

}  // namespace
