// The session commands of vardeno_control as a new user runs them, from an empty working folder,
// against the driver stand-in served in the test's machine root: the embedded test service is
// installed in its fixed folder, registered, started on activation and removed again.

#include "common/testing/ChildProcess.h"
#include "common/testing/CoreFile.h"
#include "common/testing/DumpWritingTest.h"
#include "common/testing/ProcessEnd.h"
#include "common/testing/FileText.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <elf.h>
#include <sys/procfs.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Morvane::Kernel::Vardeno::Control::SessionCommandTests {

using Morvane::Testing::ChildProcess;
using Morvane::Testing::CommandResult;
using Morvane::Testing::ReadFileText;
using Morvane::Testing::RunCommand;
using Morvane::Testing::RunCommandCapturingErrors;

namespace {

// The paths are fixed at compile time by macros. `Run` starts kProgram through `env -C`, after the
// change of folder, so a relative path would be looked up in the test's working folder.
const std::string kProgram = VARDENO_CONTROL_PROGRAM;
const std::string kStandIn = VARDENO_DRIVER_SIM_PROGRAM;
const std::string kDriverApi = VARDENO_DRIVER_API_LIBRARY;
const std::string kSc = SC_PROGRAM;
const std::string kReg = REG_PROGRAM;

// An exit status keeps only its low eight bits, so a program that returns -1 is seen here as 255.
constexpr int kExitError = 255;

// Polls until the condition holds (a process ends, a file appears); false after about 30 s.
template <typename Condition>
bool Eventually(Condition condition)
{
    // 3000 rounds of 10 ms make the 30 s; the time the condition itself takes comes on top, which
    // counts when it starts a program such as `sc query`.
    for (int i = 0; i < 3000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the final sleep, so a condition that became true during it still counts.
    return condition();
}

// Takes the state letter from /proc/PID/stat, whose line reads like `123 (name) S 1 ...`. The name
// may itself contain ')', so the last one in the line is sought; the letter stands two characters
// after it. A zombie ('Z') counts as ended, because its entry stays until its parent collects it.
// Text without a ')' counts as not running.
bool ProcessRuns(pid_t pid)
{
    const std::string state = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = state.rfind(')');
    return close != std::string::npos && close + 2 < state.size() && state[close + 2] != 'Z';
}

// A text of ASCII characters as the process may hold it: UTF-8, UTF-16LE or UTF-32LE.
std::vector<std::string> Encodings(const std::string& text)
{
    // "AB" becomes 41 00 42 00 in UTF-16LE and 41 00 00 00 42 00 00 00 in UTF-32LE. Widening each
    // char with zero bytes is right for ASCII only.
    std::string utf16;
    std::string utf32;
    for (const char c : text) {
        // The braces build the string from a list of characters, which keeps the zero bytes; a C
        // string would end at the first one.
        utf16 += std::string{c, '\0'};
        utf32 += std::string{c, '\0', '\0', '\0'};
    }
    return {text, utf16, utf32};
}

// Whether the readable memory of the process (/proc/PID/mem, which root reads) holds the bytes.
bool ProcessMemoryHolds(pid_t pid, const std::string& bytes)
{
    // The maps file gives the address ranges, and each readable one is read whole from the mem
    // file at the same offset. A match must lie inside a single mapping; bytes that run across two
    // are not found.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::ifstream memory("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        // The vvar mappings are listed as readable, but the kernel does not let them be read
        // through /proc/PID/mem. The open bracket without a closing one also matches names that go
        // on after "vvar".
        if (permissions.empty() || permissions[0] != 'r' || line.find("[vvar") != std::string::npos) {
            continue;
        }
        // The range is two hexadecimal addresses with the end excluded: `1000-3000` gives start
        // 0x1000 and a buffer of 0x2000 bytes.
        const std::uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        std::string contents(end - start, '\0');
        // A failed read leaves the stream in a failed state in which further seeks and reads do
        // nothing. Without the reset, one unreadable mapping would hide all those after it.
        memory.clear();
        memory.seekg(static_cast<std::streamoff>(start));
        if (memory.read(contents.data(), static_cast<std::streamsize>(contents.size())) &&
            contents.find(bytes) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class SessionCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to hold the privileges the commands ask for and to run the service";
        }
        standIn = std::make_unique<ChildProcess>(std::vector<std::string>{kStandIn, "serve"});
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(root.Path() / "run/VardenoDriverSim"); }));
        // The driver API library of this build, as an installation registers it.
        ASSERT_EQ(RunCommand({kReg, "add", "HKLM\\Software\\Morvane\\GlobalComponents", "/v",
                              "libvardeno_driver_api.so", "/t", "REG_SZ", "/d", kDriverApi, "/f"})
                      .exitCode,
                  0);
    }

    void TearDown() override
    {
        // A test that failed half-way leaves no service behind.
        Morvane::Testing::KillServiceProcesses("Vardeno Service");
        if (standIn) {
            EXPECT_TRUE(Morvane::Testing::ExitedWith(standIn->Stop())) << "vardeno_driver_sim serve";
        }
    }

    // vardeno_control with the arguments, run in the empty working folder.
    CommandResult Run(const std::vector<std::string>& arguments)
    {
        // `env -C` changes the folder for the child alone; the test process keeps its own.
        std::vector<std::string> command = {"env", "-C", work.Path().string(), kProgram};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunCommandCapturingErrors(command);
    }

    // Runs a command that must succeed and returns what it printed.
    std::string Succeeds(const std::vector<std::string>& arguments)
    {
        // The checks are EXPECT, not ASSERT, so the output is returned even after a failure and
        // the test goes on. Anything on the error stream fails the check, even with exit code 0.
        // The arguments must not be empty, since the first one labels the messages.
        const CommandResult result = Run(arguments);
        EXPECT_EQ(result.exitCode, 0) << arguments[0] << ": " << result.output << result.errors;
        EXPECT_EQ(result.errors, "") << arguments[0];
        return result.output;
    }

    nlohmann::json Status()
    {
        const CommandResult result = RunCommandCapturingErrors({kStandIn, "status"});
        EXPECT_EQ(result.exitCode, 0);
        return nlohmann::json::parse(result.output, nullptr, false);
    }

    // The running service's process, from `sc query`; 0 when it does not run.
    pid_t ServicePid()
    {
        // The number starts six characters on, after "PID : ", and `stoi` stops at the first
        // character that is not a digit: "PID : 4711" gives 4711.
        const std::string output = RunCommandCapturingErrors({kSc, "query", "Vardeno Service"}).output;
        const std::size_t at = output.find("PID : ");
        return at == std::string::npos ? 0 : std::stoi(output.substr(at + 6));
    }

    // Whether `sc query` reports the service stopped.
    bool ServiceStopped()
    {
        return RunCommandCapturingErrors({kSc, "query", "Vardeno Service"}).output.find("STATE : 1 STOPPED") !=
               std::string::npos;
    }

    // 1060 is the Win32 error for a service that does not exist. Only that number means "not
    // installed"; a stopped service, or a query that fails in another way, counts as installed.
    bool Installed()
    {
        return RunCommandCapturingErrors({kSc, "query", "Vardeno Service"}).errors.find("1060") == std::string::npos;
    }

    std::filesystem::path ProgramFolder() const
    {
        return root.Path() / "drives/C/Program Files/Morvane/Vardeno Control";
    }
    std::filesystem::path ServiceProgram() const { return ProgramFolder() / "service.exe"; }

    Morvane::Testing::ScopedMachineRoot root;
    Morvane::Testing::TempDir work;
    std::unique_ptr<ChildProcess> standIn;
};

TEST_F(SessionCommands, ASessionFromCreationToDeletionAsANewUserRunsIt)
{
    EXPECT_EQ(Succeeds({"create"}), "Session created successfully\n");
    EXPECT_TRUE(std::filesystem::is_empty(work.Path())) << "service.exe stays out of the working folder";
    EXPECT_EQ(ReadFileText(ServiceProgram()).size(), std::filesystem::file_size(ServiceProgram()));
    struct stat folder {};
    ASSERT_EQ(::stat(ProgramFolder().c_str(), &folder), 0);
    // Only the owner may write to the folder, so no other user can put a different program in the
    // service's place.
    EXPECT_EQ(folder.st_mode & 0777, 0755u);
    const std::string query = RunCommand({kSc, "query", "Vardeno Service"}).output;
    EXPECT_NE(query.find("RUNNING"), std::string::npos) << query;
    // Kept for the end of the test: once the service is deleted, `sc query` can no longer give the
    // process.
    const pid_t server = ServicePid();
    ASSERT_GT(server, 0);

    nlohmann::json status = Status();
    ASSERT_EQ(status["sessions"].size(), 1u);
    const nlohmann::json parameters = status["sessions"][0]["parameters"];
    // `create` was given no parameters, so these are the defaults, the same ones that the usage
    // text of `create` lists.
    EXPECT_EQ(parameters["storageVolume"], "C:\\");
    EXPECT_EQ(parameters["recoveredFilesFolder"], "C:\\Vardeno Control Service\\Recovered Files");
    EXPECT_EQ(parameters["storageSize"], 1024);
    EXPECT_EQ(parameters["maxFiles"], 1024);
    EXPECT_EQ(parameters["maxFileSize"], 1024);

    const std::string id = status["sessions"][0]["id"];
    EXPECT_EQ(Succeeds({"show"}), "Session: " + id + "\n");

    EXPECT_EQ(Succeeds({"track", "-path=C:\\Demo\\*"}), "Add rule to session. Path: C:\\Demo\\*, Start: 0, Size: 2100\n");
    EXPECT_EQ(Succeeds({"protect", "-path=C:\\Demo\\a.txt", "-type=file"}),
              "Add protection rule to session. Path: C:\\Demo\\a.txt, Type: file\n");
    // The path is in upper case on drive Z:, while the scenario below starts /usr/bin/tail. The
    // viewer is expected as the one trusted process, so the match must bridge both differences.
    EXPECT_EQ(Succeeds({"trust", "Z:\\USR\\BIN\\TAIL"}), "Trust process: Z:\\USR\\BIN\\TAIL\n");
    EXPECT_EQ(Succeeds({"trust", "signed"}), "Trust policy: all signed processes are trusted\n");
    EXPECT_EQ(Succeeds({"start"}), "Session started successfully\n");

    status = Status();
    const nlohmann::json session = status["sessions"][0];
    EXPECT_EQ(session["features"], 0x1B);
    ASSERT_EQ(session["fileMasks"].size(), 1u);
    EXPECT_EQ(session["fileMasks"][0]["mask"], "C:\\Demo\\*");
    EXPECT_EQ(session["fileMasks"][0]["type"], 0);
    EXPECT_EQ(session["fileMasks"][0]["rangeStart"], 0);
    EXPECT_EQ(session["fileMasks"][0]["rangeSize"], 2100);
    ASSERT_EQ(session["selfDefense"]["files"].size(), 1u);
    EXPECT_EQ(session["selfDefense"]["files"][0]["desiredAccess"], 0xFFFFFFFFu);
    EXPECT_EQ(session["selfDefense"]["files"][0]["softwareCategory"], 0x00FFFFFFu);
    EXPECT_EQ(session["selfDefense"]["files"][0]["softwareId"], 0xFFFFFFACu);

    // An attack: a trusted viewer, and an unsigned, untrusted process enciphering three files.
    const auto demo = root.Path() / "drives/C/Demo";
    std::filesystem::create_directories(demo);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        std::ofstream(demo / name) << "the content of " << name << "\n";
    }
    // The sums are taken before the attack and kept outside C:\Demo, where the tracking rule does
    // not reach. They hold bare file names, so the later checks must run in the demo folder as
    // well.
    const auto sums = root.Path() / "sums";
    std::ofstream(sums) << RunCommand({"env", "-C", demo.string(), "sha256sum", "a.txt", "b.txt", "c.txt"}).output;
    const auto scenario = root.Path() / "attack.jsonl";
    // In the raw strings `\\` stays two characters and is the JSON escape for one backslash. The
    // temporary stream is closed at the end of the statement, so the file is complete before the
    // replay reads it. Neither program ends by itself soon, so both can still be looked up
    // afterwards.
    std::ofstream(scenario)
        << R"({"do":"start","process":"viewer","program":"/usr/bin/tail","arguments":["-f","/dev/null"]})" "\n"
        << R"({"do":"start","process":"attacker","program":"/usr/bin/sleep","arguments":["3600"]})" "\n"
        << R"({"do":"write","process":"attacker","path":"C:\\Demo\\a.txt","offset":0,"encipher":true})" "\n"
        << R"({"do":"write","process":"attacker","path":"C:\\Demo\\b.txt","offset":0,"encipher":true})" "\n"
        << R"({"do":"write","process":"attacker","path":"C:\\Demo\\c.txt","offset":0,"encipher":true})" "\n";
    ASSERT_EQ(RunCommand({kStandIn, "replay", scenario.string()}).exitCode, 0);
    // Shows that the attack did change the files. Without this, the check after the restore would
    // also pass on files that were never touched.
    EXPECT_NE(RunCommand({"env", "-C", demo.string(), "sha256sum", "--quiet", "-c", sums.string()}).exitCode, 0);

    status = Status();
    std::uint64_t viewer = 0;
    std::uint64_t attacker = 0;
    // Every process not named "viewer" is taken for the attacker, which works because the scenario
    // starts just two. If neither were listed, both ids would stay 0 and the comparison below
    // would fail.
    for (const auto& process : status["scenarioProcesses"]) {
        (process["name"] == "viewer" ? viewer : attacker) = process["id"];
    }
    ASSERT_EQ(status["trust"]["processes"].size(), 1u) << status["trust"].dump();
    EXPECT_EQ(status["trust"]["processes"][0]["processId"], viewer);
    EXPECT_EQ(status["trust"]["processes"][0]["status"], 1);
    EXPECT_NE(viewer, attacker);

    EXPECT_EQ(Succeeds({"restore"}), "Restoring files...\nRestore complete\n");
    // `sha256sum -c` succeeds only if all three files have their old content again.
    EXPECT_EQ(RunCommand({"env", "-C", demo.string(), "sha256sum", "-c", sums.string()}).exitCode, 0);

    EXPECT_EQ(Succeeds({"stop"}), "Sesssion stopped successfully\n");
    EXPECT_EQ(Succeeds({"delete"}), "Session deleted successfully\n");
    EXPECT_FALSE(std::filesystem::exists(ServiceProgram()));
    // The removal stops the service without waiting for it; the manager deletes the service once
    // it has reported stopped.
    EXPECT_TRUE(Eventually([&] { return !Installed(); }));
    EXPECT_EQ(Status()["sessions"].size(), 0u);
    EXPECT_TRUE(Eventually([&] { return !ProcessRuns(server); })) << "the server process ended";
    EXPECT_TRUE(std::filesystem::is_empty(work.Path()));
}

TEST_F(SessionCommands, RefusalsComeBeforeTheTestServiceIsContacted)
{
    // The numbers lie just outside the accepted ranges: 4294967296 is 2^32, 2147483648 is 2^31,
    // -2147483649 is one below the smallest signed 32-bit value, and 18446744073709551616 is 2^64.
    // Parameter names ignore case, so `-storagesize` repeats `-storageSize`, but the rule type
    // does not: "File" is refused. That refusal comes after the rule has been announced, so this
    // case alone expects output.
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        std::string errors;
    } cases[] = {
        {{"protect", "-path=x", "-type=File"}, "Add protection rule to session. Path: x, Type: File\n",
         "Unknown rule type: File"},
        {{"protect", "-path=x"}, "", "Failed to parse command line: Mandatory parameter expected: type\n"},
        {{"trust"}, "", "Missing trust path or policy\n"},
        {{"trust", "a", "b"}, "", "Failed to parse command line: Unexpected token: b\n"},
        {{"create", "-storageSize=1", "-storagesize=2"}, "",
         "Failed to parse command line: Parameter specified more then once: storageSize\n"},
        {{"create", "-storageSize=abc"}, "", "Failed to parse command line: Invalid parameter value: storageSize\n"},
        {{"track", "-path=x", "-size=4294967296"}, "", "Failed to parse command line: Invalid parameter value: size\n"},
        {{"track", "-path=x", "-start=2147483648"}, "", "Failed to parse command line: Invalid parameter value: start\n"},
        {{"create", "-maxFiles=99999999999"}, "", "Failed to parse command line: Invalid parameter value: maxFiles\n"},
        {{"create", "-maxFileSize=-2147483649"}, "",
         "Failed to parse command line: Invalid parameter value: maxFileSize\n"},
        {{"create", "-storageSize=18446744073709551616"}, "",
         "Failed to parse command line: Invalid parameter value: storageSize\n"},
    };
    for (const auto& c : cases) {
        const CommandResult result = Run(c.arguments);
        // The output must match exactly, while the expected error need only occur somewhere in the
        // error text.
        EXPECT_EQ(result.output, c.out) << c.arguments[0];
        EXPECT_NE(result.errors.find(c.errors), std::string::npos) << c.arguments[0] << ": " << result.errors;
        EXPECT_EQ(result.exitCode, kExitError) << c.arguments[0];
    }
    // `create` is among the refused commands, so a refusal that came too late would show up here
    // as an installed program or service.
    EXPECT_FALSE(std::filesystem::exists(ServiceProgram()));
    EXPECT_FALSE(Installed());
}

TEST_F(SessionCommands, MethodFailuresAreReportedWithTheirResult)
{
    // Without a session every method fails at the service; a second create fails as well.
    const CommandResult show = Run({"show"});
    EXPECT_EQ(show.exitCode, kExitError);
    EXPECT_NE(show.errors.find("Failed to get session information"), std::string::npos) << show.errors;
    // The HRESULT form of Win32 error 0x490, which is 1168, "element not found".
    EXPECT_NE(show.errors.find("0x80070490"), std::string::npos) << show.errors;
    // A negative size is accepted within the 32-bit range and reaches the driver as unsigned: -1
    // becomes 4294967295.
    EXPECT_EQ(Succeeds({"create", "-storageSize=-1"}), "Session created successfully\n");
    EXPECT_EQ(Status()["sessions"][0]["parameters"]["storageSize"], 4294967295u);
    const CommandResult second = Run({"create"});
    EXPECT_NE(second.errors.find("Failed to create session"), std::string::npos) << second.errors;
    EXPECT_NE(second.errors.find("Not enough memory resources"), std::string::npos) << second.errors;
    // The first session has survived the refused second `create`, or there would be nothing to
    // delete.
    EXPECT_EQ(Succeeds({"delete"}), "Session deleted successfully\n");
}

// An executable script already lies where the service program belongs. Had it been started even
// once, it would have left the marker file behind.
TEST_F(SessionCommands, APlantedProgramIsReplacedBeforeItRuns)
{
    std::filesystem::create_directories(ProgramFolder());
    const auto marker = root.Path() / "planted-ran";
    std::ofstream(ServiceProgram()) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    std::filesystem::permissions(ServiceProgram(), std::filesystem::perms(0755));

    EXPECT_EQ(Succeeds({"create"}), "Session created successfully\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Compares the first four characters, enough to tell the script's "#!/b" from the installed
    // program.
    EXPECT_NE(ReadFileText(ServiceProgram()).substr(0, 4), "#!/b");
    EXPECT_EQ(Succeeds({"delete"}), "Session deleted successfully\n");
}

// Crashes the server twice without a `delete` in between, so the second `create` must start a new
// server for a service that is already registered, and the dump of the first crash is still there.
TEST_F(SessionCommands, ACrashingServerLeavesOneDumpBesideItsProgram)
{
    const auto dump = ProgramFolder() / "service.exe.dmp";
    std::string first;
    for (int crash = 0; crash < 2; ++crash) {
        EXPECT_EQ(Succeeds({"create"}), "Session created successfully\n");
        const pid_t server = ServicePid();
        ASSERT_GT(server, 0);
        ASSERT_EQ(::kill(server, SIGSEGV), 0);
        ASSERT_TRUE(Eventually([&] { return !ProcessRuns(server); }));
        // Checked once, without polling: the dump must be in place by the time the process has
        // ended.
        ASSERT_TRUE(std::filesystem::exists(dump));
        struct stat status {};
        ASSERT_EQ(::stat(dump.c_str(), &status), 0);
        // The dump shows parts of the server's memory, so only its owner may read it.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        if (crash == 0) {
            first = ReadFileText(dump);
            // The literal is split because a hex escape takes every hex digit that follows, and
            // the E of "ELF" is one.
            EXPECT_EQ(first.substr(0, 4), "\x7f" "ELF") << "a core file of the server";
        } else {
            EXPECT_EQ(ReadFileText(dump), first) << "a second crash leaves the first dump unchanged";
        }
    }
}

// The dump holds what a normal minidump holds: every thread's registers and stack and the loaded
// modules, not the heap.
TEST_F(SessionCommands, TheServersDumpHoldsEveryThreadsStackAndRegistersButNotItsHeap)
{
    MORVANE_SKIP_WHERE_WHOLE_MEMORY_IS_LEFT_OUT();
    const std::string marker = "C:\\heap-marker-5e1d9b3f07a2";
    EXPECT_EQ(Succeeds({"create"}), "Session created successfully\n");
    // The marker is passed as a trusted path only to place a known, unmistakable text in the
    // server's memory; no such program has to exist.
    EXPECT_EQ(Succeeds({"trust", marker}), "Trust process: " + marker + "\n");
    EXPECT_EQ(Succeeds({"trust", "signed"}), "Trust policy: all signed processes are trusted\n");
    const pid_t server = ServicePid();
    ASSERT_GT(server, 0);
    bool held = false;
    for (const auto& bytes : Encodings(marker)) {
        held = held || ProcessMemoryHolds(server, bytes);
    }
    // Shows that the marker really is in the live process. Without it, its absence from the dump
    // would prove nothing.
    ASSERT_TRUE(held) << "the server keeps its trusted paths in its memory";
    // Counted before the signal, because the task folder goes away with the process. The count is
    // compared with the thread notes in the dump.
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/task")) {
        ++threads;
    }

    ASSERT_EQ(::kill(server, SIGSEGV), 0);
    ASSERT_TRUE(Eventually([&] { return !ProcessRuns(server); }));
    const auto dump = ProgramFolder() / "service.exe.dmp";
    struct stat status {};
    ASSERT_EQ(::stat(dump.c_str(), &status), 0);
    // The mask 07777 also covers the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    Morvane::Testing::CoreFile core(dump);
    ASSERT_TRUE(core.Valid());
    EXPECT_EQ(core.Header().e_type, ET_CORE);
    for (const auto& bytes : Encodings(marker)) {
        EXPECT_EQ(core.Bytes().find(bytes), std::string::npos) << "the heap is not in the dump";
    }
    std::size_t withRegisters = 0;
    for (const auto& note : core.Notes()) {
        // A core file holds one NT_PRSTATUS note for each thread, with its registers and the
        // signal it had.
        if (note.type == NT_PRSTATUS) {
            ++withRegisters;
            const auto* thread = reinterpret_cast<const elf_prstatus*>(note.description.data());
#if defined(__x86_64__)
            // Entry 19 of the x86-64 register array is the stack pointer, so 256 bytes from there
            // must be in the dump. The index holds for that architecture alone, hence the
            // condition around it.
            EXPECT_TRUE(core.Memory(thread->pr_reg[19], 256).has_value()) << "the stack of thread " << thread->pr_pid;
#endif
            // The first note must belong to the thread that took the SIGSEGV; the others carry
            // signal 0.
            EXPECT_EQ(withRegisters == 1 ? SIGSEGV : 0, thread->pr_cursig) << thread->pr_pid;
        }
    }
    EXPECT_EQ(withRegisters, threads);
    // NT_FILE lists the files mapped into the process, by which a debugger finds the program and
    // its libraries.
    const auto* modules = core.FindNote(NT_FILE);
    ASSERT_NE(modules, nullptr);
    EXPECT_NE(modules->description.find(ServiceProgram().string()), std::string::npos);
    EXPECT_NE(modules->description.find("libc.so"), std::string::npos);
}

TEST_F(SessionCommands, AMissingDriverApiFailsTheCallAndTheServerStaysUp)
{
    // Replaces the path that SetUp registered with one where no file exists; `/f` overwrites
    // without asking.
    ASSERT_EQ(RunCommand({kReg, "add", "HKLM\\Software\\Morvane\\GlobalComponents", "/v", "libvardeno_driver_api.so",
                          "/t", "REG_SZ", "/d", (root.Path() / "nosuch.so").string(), "/f"})
                  .exitCode,
              0);
    const CommandResult failed = Run({"create"});
    EXPECT_EQ(failed.exitCode, kExitError);
    EXPECT_NE(failed.errors.find("Failed to create session"), std::string::npos) << failed.errors;
    const pid_t server = ServicePid();
    ASSERT_GT(server, 0);
    EXPECT_TRUE(ProcessRuns(server));

    // Fixed, the same server creates the session; stopping the service deletes it in the driver.
    ASSERT_EQ(RunCommand({kReg, "add", "HKLM\\Software\\Morvane\\GlobalComponents", "/v", "libvardeno_driver_api.so",
                          "/t", "REG_SZ", "/d", kDriverApi, "/f"})
                  .exitCode,
              0);
    // The registered path has changed while the server was running, and `create` now works in the
    // same process. So a failed load must not be remembered, and the path must be looked up again
    // on the next call.
    EXPECT_EQ(Succeeds({"create"}), "Session created successfully\n");
    EXPECT_EQ(ServicePid(), server);
    EXPECT_EQ(Status()["sessions"].size(), 1u);
    // `sc stop` returns once the handler has reported stop-pending; the service main deletes the
    // session and only then reports stopped.
    EXPECT_EQ(RunCommandCapturingErrors({kSc, "stop", "Vardeno Service"}).exitCode, 0);
    ASSERT_TRUE(Eventually([&] { return ServiceStopped(); }));
    EXPECT_EQ(Status()["sessions"].size(), 0u) << "deleted before the service reported its stop";
    EXPECT_TRUE(Eventually([&] { return !ProcessRuns(server); }));
}

// Compares the full help text, so a change to a default or an option must be made here too. The
// two streams are joined, errors first, so the text may come on either one; the row for `restore`
// expects "usage: restore " and a line end.
TEST_F(SessionCommands, UsageOfTheSessionCommands)
{
    const struct {
        const char* keyword;
        std::string usage;
    } cases[] = {
        {"create",
         " - [-storageVolume=<file storage volume>]\n"
         "- [-recoveredFilesFolder=<folder where network files will be restored>]\n"
         "- [-storageSize=<max size for file storage in megabytes>]\n"
         "- [-maxFiles=<max number of files in storage>]\n"
         "- [-maxFileSize=<max size of file to store changes in megabytes>]\n"
         "    default: \n"
         "        -storageVolume = C:\\\n"
         "        -recoveredFilesFolder = C:\\Vardeno Control Service\\Recovered Files\n"
         "        -storageSize = 1024\n"
         "        -maxFiles = 1024\n"
         "        -maxFileSize = 1024\n"},
        {"protect", " - path=<path> -type=(file|registry|process)\n"},
        {"track",
         " - -path=<path> [-start=<tracking range offset> -size=<tracking range size>]\n"
         "    default: \n"
         "        -start = 0\n"
         "        -size = 2100\n"},
        {"trust",
         " - (signed | <process path>)\n"
         "    signed: mark all signed processes trusted\n"
         "    path: path to the process to be marked as trusted\n"},
        {"restore", " \n"},
    };
    for (const auto& c : cases) {
        const CommandResult result = Run({"help", c.keyword});
        EXPECT_EQ(result.errors + result.output, std::string("usage: ") + c.keyword + c.usage) << c.keyword;
    }
}

}  // namespace

}  // namespace Morvane::Kernel::Vardeno::Control::SessionCommandTests
