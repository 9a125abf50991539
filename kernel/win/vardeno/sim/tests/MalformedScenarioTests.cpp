// The served program against malformed scenarios and careless requests: each is answered with
// its reason and exit code, and the stand-in goes on serving.

#include "platform/driver_sim/CommandEndpointClient.h"
#include "common/testing/ProcessEnd.h"
#include "kernel/win/vardeno/sim/tests/ServedProgram.h"
#include "platform/errors/Win32Error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim::Testing {
namespace {

// Writes little-endian UTF-16: the mark FF FE, then each character followed by a zero byte, so "{"
// becomes 7B 00. This holds for ASCII input only. The zero is appended as a character, because
// appending the literal "\0" as a string would add nothing.
std::string Utf16WithBom(const std::string& ascii)
{
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

// Bytes of the upper half only (no end of line, no '#'), the same on every run.
std::string NoiseBytes(std::size_t count)
{
    std::string bytes;
    // The state of a xorshift generator must not be zero, or the three steps below would keep it
    // at zero and each byte would come out the same.
    std::uint32_t state = 0x2545F491u;
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes += static_cast<char>(0x80 | (state & 0x7F));
    }
    return bytes;
}

// The native path as it follows "Z:" in a JSON string: "\\tmp\\x\\outside.txt".
std::string WindowsForm(const std::filesystem::path& native)
{
    // Each slash becomes two backslashes, which JSON reads as one, and the leading slash supplies
    // the separator after "Z:". Other characters are not escaped, so the path must not contain
    // quotes.
    std::string escaped;
    for (char c : native.string()) {
        escaped += c == '/' ? std::string("\\\\") : std::string(1, c);
    }
    return escaped;
}

struct MalformedCase {
    const char* name;
    // The scenario file's bytes, or, when the scenario is empty, a request line sent as it is.
    std::function<std::string(const std::filesystem::path& root)> scenario;
    std::string rawRequest;
    int exitCode;
    std::string message;  // found in the program's output (or the raw request's answer)
};

// Adds to the served program a small file on drive C: and another that lies under the test's root
// but outside the machine's drives, so that steps can aim at either.
class MalformedScenarios : public ServedProgram {
protected:
    // The answer lines to a request sent as it is.
    std::vector<nlohmann::json> SendRaw(const std::string& request)
    {
        std::vector<nlohmann::json> answers;
        // Parsing is told not to throw: a line that is not JSON becomes a discarded value in the
        // list and raises no exception inside the exchange's callback.
        const std::uint32_t status = ExchangeWithConsole(request, [&](std::string_view line) {
            answers.push_back(nlohmann::json::parse(line, nullptr, false));
        });
        EXPECT_EQ(status, Error::Success);
        return answers;
    }

    // Both files hold 4 bytes. That size is checked at the end of the table test, and the growth
    // limits in its cases are counted from it.
    void SetUp() override
    {
        ServedProgram::SetUp();
        std::filesystem::create_directories(Data());
        std::ofstream(Data() / "a.txt") << "four";
        std::ofstream(root.Path() / "outside.txt") << "host";
    }

    std::filesystem::path Data() const { return root.Path() / "drives" / "C" / "Data"; }

    // Asks for the status and then plays the smallest valid scenario. As a second replay is
    // refused while one plays, the success also shows that the case before it no longer counts as
    // playing.
    void ExpectStillServing()
    {
        EXPECT_TRUE(Status().is_object());
        const auto good = Run("replay " + Scenario("good.jsonl", R"({"do":"wait","ms":1})" "\n").string());
        EXPECT_EQ(good.exitCode, 0) << good.output;
    }
};

// The cases run in order against one server and one set of files, and some need what an earlier
// one left behind: the named pipe serves three cases, and the hard link made for second.txt serves
// the later hard-link cases. Reordering or removing one can change what the others test.
TEST_F(MalformedScenarios, EachIsAnsweredAndTheStandInGoesOnServing)
{
    // Two limits are at work. 2^40 exceeds the largest end of 68719476736 bytes (64 GiB) and is
    // refused as such. Offset 1073741824 (1 GiB) is below that but would grow the file by more
    // than 67108864 bytes (64 MiB). The truncation to 67108869 is the tightest case: from 4 bytes
    // it grows the file by 67108865, one byte too many.
    const std::vector<MalformedCase> cases = {
        {"smart quotes", [](auto&) { return "{\"do\":\xE2\x80\x9Cstart\xE2\x80\x9D,\"process\":\"a\"}\n"; }, "", 1,
         "line 1: not JSON"},
        {"e acute", [](auto&) { return "{\"do\":\"start\",\xC3\xA9}\n"; }, "", 1, "line 1: not JSON"},
        {"UTF-16 with its byte-order mark", [](auto&) { return Utf16WithBom(R"({"do":"wait","ms":1})" "\n"); }, "", 1,
         "line 1: not JSON"},
        {"random bytes", [](auto&) { return NoiseBytes(4096); }, "", 1, "line 1: not JSON"},
        {"a command of the wrong type", nullptr, R"({"command":7})", 1, "unknown request"},
        {"a write at 2^40", [](auto&) { return R"({"do":"write","pid":1,"path":"C:\\Data\\a.txt","offset":1099511627776,"text":"x"})" "\n"; },
         "", 1, "line 1: the write would end beyond 68719476736 bytes"},
        {"a truncation to 2^40", [](auto&) { return R"({"do":"truncate","pid":1,"path":"C:\\Data\\a.txt","size":1099511627776})" "\n"; },
         "", 1, "line 1: the truncation would end beyond 68719476736 bytes"},
        {"a write far beyond the file's end", [](auto&) { return R"({"do":"write","pid":1,"path":"C:\\Data\\a.txt","offset":1073741824,"text":"x"})" "\n"; },
         "", 1, "a step may grow a file by at most 67108864 bytes"},
        {"a truncation far beyond the file's end", [](auto&) { return R"({"do":"truncate","pid":1,"path":"C:\\Data\\a.txt","size":67108869})" "\n"; },
         "", 1, "a step may grow a file by at most 67108864 bytes"},
        {"a named pipe read", [](const std::filesystem::path& root) {
             ::mkfifo((root / "drives/C/Data/pipe").c_str(), 0600);
             // Opening a pipe that has no writer can block, so a step has to refuse it by its type
             // before reading. The pipe stays in place for the next two cases.
             return R"({"do":"read","pid":1,"path":"C:\\Data\\pipe"})" "\n";
         }, "", 1, "line 1: read C:\\Data\\pipe by pid 1: failed: path \"C:\\Data\\pipe\" is not a file"},
        {"a named pipe written", [](auto&) { return R"({"do":"write","pid":1,"path":"C:\\Data\\pipe","text":"x"})" "\n"; },
         "", 1, "is not a file"},
        {"a named pipe enciphered", [](auto&) { return R"({"do":"overwrite","pid":1,"path":"C:\\Data\\pipe","encipher":true})" "\n"; },
         "", 1, "is not a file"},
        {"a path with a NUL", [](auto&) { return R"({"do":"overwrite","pid":1,"path":"C:\\Data\\a.txt\u0000\\sub\\x","text":"gone"})" "\n"; },
         "", 1, "line 1: field \"path\" must not contain a NUL character"},
        {"a host file on Z:", [](const std::filesystem::path& root) {
             // The file is reached through Z:, the drive for the host's own tree. The raw string
             // stops right after the drive letter, and WindowsForm supplies the rest of the path
             // in escaped form.
             return R"({"do":"overwrite","pid":1,"path":"Z:)" + WindowsForm(root / "outside.txt") + R"(","text":"gone"})" "\n";
         }, "", 1, "is on drive Z:, whose folder is not under the machine's drives"},
        {"a host file read", [](auto&) { return R"({"do":"read","pid":1,"path":"Z:\\etc\\hostname"})" "\n"; },
         "", 1, "is on drive Z:"},
        {"a hard-linked file in C:", [](const std::filesystem::path& root) {
             // Both names now lead to the same file, so a write to second.txt would also change
             // a.txt. From here on a.txt has two links itself, which the following cases rely on.
             std::filesystem::create_hard_link(root / "drives/C/Data/a.txt", root / "drives/C/Data/second.txt");
             return R"({"do":"write","pid":1,"path":"C:\\Data\\second.txt","text":"gone"})" "\n";
         }, "", 1, "path \"C:\\Data\\second.txt\" has more than one hard link"},
        {"a hard-linked file deleted", [](auto&) { return R"({"do":"delete","pid":1,"path":"C:\\Data\\a.txt"})" "\n"; },
         "", 1, "has more than one hard link"},
        {"a hard-linked file read", [](auto&) { return R"({"do":"read","pid":1,"path":"C:\\Data\\a.txt"})" "\n"; },
         "", 1, "path \"C:\\Data\\a.txt\" has more than one hard link"},
        {"a hard-linked file copied", [](auto&) {
             // Here the hard-linked file is the source of a copy and not the target of the step;
             // it is refused all the same.
             return R"({"do":"create","pid":1,"path":"C:\\Data\\copy.txt","copyFrom":{"path":"C:\\Data\\second.txt"}})" "\n";
         }, "", 1, "path \"C:\\Data\\second.txt\" has more than one hard link"},
        {"a scenario of 17 MiB", [](auto&) { return std::string(17u << 20, '#'); }, "", 1,
         "case.jsonl: scenario larger than 16 MiB"},
        {"a name of the wrong type", nullptr, R"({"command":"replay","name":[1],"scenario":"{\"do\":\"wait\",\"ms\":1}"})",
         0, ""},
    };
    for (const MalformedCase& test : cases) {
        SCOPED_TRACE(test.name);
        // A case given nullptr holds an empty function, which tests as false and leads to the raw
        // request.
        if (test.scenario) {
            const auto result = Run("replay " + Scenario("case.jsonl", test.scenario(root.Path())).string());
            EXPECT_EQ(result.exitCode, test.exitCode) << result.output;
            EXPECT_NE(result.output.find(test.message), std::string::npos) << result.output;
        } else {
            const auto answers = SendRaw(test.rawRequest);
            // Ends the test when no line came back, because back() on an empty vector is
            // undefined.
            ASSERT_FALSE(answers.empty());
            const auto& end = answers.back();
            EXPECT_EQ(end.value("kind", ""), "end") << end;
            // No program runs for a raw request, so the exit code column stands for the answer's
            // flag: 0 expects ok to be true, anything else false. A missing ok counts as false.
            EXPECT_EQ(end.value("ok", false), test.exitCode == 0) << end;
            EXPECT_NE(end.value("error", "").find(test.message), std::string::npos) << end;
        }
        ExpectStillServing();
    }
    // Nothing was changed by the refused steps.
    EXPECT_EQ(std::filesystem::file_size(Data() / "a.txt"), 4u);
    EXPECT_EQ(std::filesystem::file_size(root.Path() / "outside.txt"), 4u);
}

TEST_F(MalformedScenarios, ASecondReplayWhileOnePlaysIsRefusedAtOnce)
{
    // Long enough for the second replay to come while it plays, however loaded the machine.
    const auto first = Scenario("long.jsonl", R"({"do":"wait","ms":20000})" "\n");
    const auto output = root.Path() / "first.out";
    // The replay runs in the background through a shell, which sends its output to a file, so the
    // test can go on while the scenario plays.
    ChildProcess playing({"/bin/sh", "-c", kProgram + " replay " + first.string() + " > " + output.string() + " 2>&1"});
    const auto log = root.Path() / "drives" / "C" / "ProgramData" / "Morvane" / "DriverSim" / "vardeno_driver_sim.log";
    // Opens the log anew on each call, so the loop sees lines written since the last look.
    const auto logText = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A started client does not mean that its scenario is playing yet. Without waiting for the log
    // line, the second replay could arrive first and be the one that is accepted.
    while (logText().find("Playing scenario " + first.string()) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop ends either because the line appeared or because time ran out; checking again tells
    // the two apart.
    ASSERT_NE(logText().find("Playing scenario " + first.string()), std::string::npos)
        << "the first scenario did not play within 30 s: " << logText();

    const auto second = Run("replay " + Scenario("second.jsonl", R"({"do":"wait","ms":1})" "\n").string());
    EXPECT_EQ(second.exitCode, 1) << second.output;
    EXPECT_NE(second.output.find("second.jsonl: another scenario is playing"), std::string::npos) << second.output;

    // The refused replay must not disturb the first, which still has to play its 20 s and end
    // normally; 60 s leaves room for a slow machine.
    const auto played = playing.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(played);
    EXPECT_TRUE(Morvane::Testing::ExitedWith(played));
    ExpectStillServing();
}

// The option is set in the constructor because GoogleTest constructs the fixture before it calls
// SetUp, so it is in place by the time SetUp runs.
class HostFilesAllowed : public MalformedScenarios {
protected:
    HostFilesAllowed() { serveOptions = {"--allow-host-files"}; }
};

// The counterpart of the refused Z: case in the table: the same kind of step on the same file
// succeeds with the option. The size goes from the 4 bytes of "host" to the 7 of "changed".
TEST_F(HostFilesAllowed, FileStepsMayActOnHostDrives)
{
    const auto result = Run("replay " + Scenario("host.jsonl", R"({"do":"overwrite","pid":1,"path":"Z:)" +
                                                                   WindowsForm(root.Path() / "outside.txt") +
                                                                   R"(","text":"changed"})" "\n")
                                            .string());
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(std::filesystem::file_size(root.Path() / "outside.txt"), 7u);
}

TEST_F(ServedProgram, SigtermStopsAReadOfALargeSparseFile)
{
    const auto data = root.Path() / "drives" / "C" / "Data";
    std::filesystem::create_directories(data);
    {
        std::ofstream(data / "sparse.bin");
    }
    // 64 GiB, 68719476736 bytes, without data blocks: the file takes next to no disk space, yet
    // reading it through lasts long enough for the signal to arrive during the read.
    std::filesystem::resize_file(data / "sparse.bin", 64ull << 30);
    const auto scenario = Scenario("read.jsonl", R"({"do":"start","process":"reader"}
{"do":"read","process":"reader","path":"C:\\Data\\sparse.bin"})" "\n");
    const auto log = root.Path() / "drives" / "C" / "ProgramData" / "Morvane" / "DriverSim" / "vardeno_driver_sim.log";
    const auto logText = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    const auto output = root.Path() / "replay.out";
    ChildProcess replay({"/bin/sh", "-c", kProgram + " replay " + scenario.string() + " > " + output.string() + " 2>&1"});
    // The read is under way once the process has started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (logText().find("line 1: start reader") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(logText().find("line 1: start reader"), std::string::npos)
        << "the reader did not start within 30 s: " << logText();
    // The process id has to be fetched now, while the server still answers; it is needed after the
    // server has ended.
    const auto children = Status()["scenarioProcesses"];
    ASSERT_EQ(children.size(), 1u);

    // The signal goes to the server and not to the replay's client. The server has to break off
    // the read, clean up and still exit normally within 60 s.
    ASSERT_EQ(::kill(server->Pid(), SIGTERM), 0);
    const auto ended = server->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(Morvane::Testing::ExitedWith(ended));
    // The read did not run to its end: it was stopped.
    EXPECT_NE(logText().find("line 2: read C:\\Data\\sparse.bin by reader"), std::string::npos) << logText();
    EXPECT_NE(logText().find("failed: the stand-in is stopping"), std::string::npos) << logText();
    EXPECT_TRUE(std::filesystem::is_empty(RunFolder()));
    // A process that has ended but has not been waited for keeps its entry in /proc, so the
    // missing entry shows that the reader was both ended and reaped.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(children[0]["pid"].get<int>())));

    // The client is a separate process and has to end by itself once its server is gone; the wait
    // also keeps it from outliving the test.
    const auto replayed = replay.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(replayed);
    // The scenario failed (1), or its client saw the stand-in end before the last answer (3).
    EXPECT_TRUE(WIFEXITED(*replayed) && WEXITSTATUS(*replayed) != 0);
}

}  // namespace
}  // namespace Morvane::Platform::DriverSim::Testing
