// The program vardeno_control as its users run it: what it prints on each stream and its exit
// code, alone and against the driver stand-in vardeno_driver_sim served in the test's machine
// root, whose "status" read-out shows what the commands switched.

#include "common/testing/ChildProcess.h"
#include "common/testing/ProcessEnd.h"
#include "common/testing/FileText.h"
#include "common/testing/RunCommand.h"
#include "common/testing/ScopedMachineRoot.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using Morvane::Testing::ChildProcess;
using Morvane::Testing::CommandResult;
using Morvane::Testing::RunCommand;
using Morvane::Testing::RunCommandCapturingErrors;

namespace {

// Both paths are set by the build, so the tests run the programs built along with them.
const std::string kProgram = VARDENO_CONTROL_PROGRAM;
const std::string kStandIn = VARDENO_DRIVER_SIM_PROGRAM;

// Exit code -1 as the parent sees it.
constexpr int kExitError = 255;
// A command line that cannot be parsed and absent privileges end with 255; an unknown command and
// a failure while the command runs end with 1.
constexpr int kExitFailed = 1;

// Compared character for character with what the program prints, so its spelling and line ends
// must follow the program's own text. A new command needs its line here.
const std::string kListing =
    "Usage: vardeno_control <command> [<option> [... <option>]]\n"
    "where <command> is one of folowing:\n"
    "  create - create session\n"
    "  delete - delete session\n"
    "  disable-iocontrol-seh - turn off SEH for user's requests (allow to BSOD)\n"
    "  disable-trace - switch off traces\n"
    "  disable-trace-debugger - switch off tracing into debugger\n"
    "  disable-trace-file - switch off tracing into file\n"
    "  disable-trace-levels - disable specified trace levels for all drivers\n"
    "  enable-iocontrol-seh - turn on SEH for user's requests\n"
    "  enable-trace - switch on traces\n"
    "  enable-trace-debugger - switch on tracing into debugger\n"
    "  enable-trace-file - switch on tracing into file\n"
    "  enable-trace-levels - enable specified trace levels for all drivers\n"
    "  get-build-number - show driver build number\n"
    "  help - show specified command usage\n"
    "  protect - add protection rules to session\n"
    "  restore - restore modified files\n"
    "  return-control - ask specified driver to return API control\n"
    "  show - show current sessions\n"
    "  start - start session\n"
    "  stop - stop session\n"
    "  take-control - ask specified driver to take API control\n"
    "  track - add tracking rule to session\n"
    "  trust - add trust rule to session\n"
    "To get help for the specific command use: vardeno_control help <command>\n";

// Every driver-wide command, with an argument where it needs one.
const std::vector<std::vector<std::string>> kDriverCommands = {
    {"take-control", "10061"}, {"return-control"},         {"get-build-number"},      {"enable-trace"},
    {"disable-trace"},         {"enable-trace-levels", "1"}, {"disable-trace-levels", "1"}, {"enable-trace-file"},
    {"disable-trace-file"},    {"enable-trace-debugger"},  {"disable-trace-debugger"}, {"enable-iocontrol-seh"},
    {"disable-iocontrol-seh"},
};

// Builds the text that names the failing command in a message; it adds no quotes, so it is not
// meant to be run.
std::string Joined(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const auto& argument : arguments) {
        line += (line.empty() ? "" : " ") + argument;
    }
    return line;
}

// The effective user counts, since that is what decides the privileges the started programs get.
bool IsRoot()
{
    return ::geteuid() == 0;
}

class ControlProgram : public ::testing::Test {
protected:
    // The program run with the arguments; before it, a command that starts it (env, setpriv).
    static CommandResult Run(const std::vector<std::string>& arguments, std::vector<std::string> launcher = {})
    {
        // `launcher` is a copy, so the program and its arguments can be appended to it directly;
        // with no launcher the program comes first.
        launcher.push_back(kProgram);
        launcher.insert(launcher.end(), arguments.begin(), arguments.end());
        return RunCommandCapturingErrors(launcher);
    }

    Morvane::Testing::ScopedMachineRoot root;
};

TEST_F(ControlProgram, CommandLinesOfANewUserPrintOnTheirStreamsWithTheirExitCodes)
{
    // The full stop after "command line" sets this message apart from those that go on with a
    // colon and a reason. The filter in the loop below relies on it.
    const std::string kParseFailure = "Failed to parse command line.\n <command>\n";
    const struct {
        std::vector<std::string> arguments;
        std::string out;
        std::string errors;
        int exitCode;
    } cases[] = {
        {{}, kListing, "", 0},
        {{"help"}, kListing, "", 0},
        {{"-help"}, kListing, "", 0},
        {{"/help"}, kListing, "", 0},
        {{"-HELP"}, kListing, "", 0},
        {{"enable-trace", "-help"}, "", "usage: enable-trace \n", 0},
        {{"help", "help"}, " <command>\n", "usage: help ", 0},
        {{"help", "enable-trace"}, "", "usage: enable-trace \n", 0},
        {{"help", "nosuch"}, kListing, "Unknown command: nosuch\n", 0},
        {{"help", "take-control"}, " <driver build number>\n", "usage: take-control ", 0},
        {{"help", "disable-trace-levels"}, " <number defining combination of trace levels>\n",
         "usage: disable-trace-levels ", 0},
        {{"help", "create", "protect"}, "", "Failed to parse command line: Unexpected token: protect\n", kExitError},
        {{"HELP"}, "", "Unknown command: HELP\n", kExitFailed},
        {{"Enable-Trace"}, "", "Unknown command: Enable-Trace\n", kExitFailed},
        {{"foo", "-x"}, "", kParseFailure, kExitError},
        {{"enable-trace", "-storageSize=5"}, "", kParseFailure, kExitError},
        {{"enable-trace", "-help=5"}, "", kParseFailure, kExitError},
        {{"enable-trace", "extra"}, "", "Failed to parse command line: Unexpected token: extra\n", kExitError},
        {{"take-control"}, "", "Failed to parse command line: Mandatory parameter expected: <driver build number>\n",
         kExitError},
        {{"take-control", "12ab"}, "", "Failed to parse command line: Invalid parameter value: <driver build number>\n",
         kExitError},
        {{"enable-trace-levels"}, "",
         "Failed to parse command line: Mandatory parameter expected: <number defining combination of trace levels>\n",
         kExitError},
        // Numbers beyond 32 bits are refused, never cut to their low bits.
        {{"enable-trace-levels", "0xFFFFFFFFFF"}, "", "Failed to parse command line: Invalid parameter value: MaskLevel\n",
         kExitError},
        {{"disable-trace-levels", "4294967296"}, "", "Failed to parse command line: Invalid parameter value: MaskLevel\n",
         kExitError},
        {{"enable-trace-levels", "0x10000000000000000"}, "",
         "Failed to parse command line: Invalid parameter value: MaskLevel\n", kExitError},
        {{"take-control", "100000061h"}, "",
         "Failed to parse command line: Invalid parameter value: <driver build number>\n", kExitError},
    };
    for (const auto& c : cases) {
        // Without root, a command that checks its own parameters stops at the privileges first and
        // prints another error, so those cases are skipped. Unexpected tokens are found before
        // that point and stay in, as does the general failure, whose text has a full stop in place
        // of the colon.
        if (!IsRoot() && c.errors.starts_with("Failed to parse command line: ") &&
            c.errors.find("Unexpected token") == std::string::npos) {
            continue;  // the command's own checks come after the privilege check
        }
        const CommandResult result = Run(c.arguments);
        // Both streams are compared in full, because some help texts are split between them: for
        // "help take-control" the usage goes to the error stream and the parameter to the output.
        EXPECT_EQ(result.output, c.out) << Joined(c.arguments);
        EXPECT_EQ(result.errors, c.errors) << Joined(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << Joined(c.arguments);
    }
}

TEST_F(ControlProgram, WithoutPrivilegesOnlyHelpRuns)
{
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root to run the program as the user nobody";
    }
    // 65534 is the user nobody. The groups are cleared so that none of root's remain, and the
    // double dash ends setpriv's own options so that the program's are not taken for them.
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (const auto& command : kDriverCommands) {
        const CommandResult result = Run(command, asNobody);
        EXPECT_EQ(result.exitCode, kExitError) << Joined(command);
        EXPECT_EQ(result.output, "") << Joined(command);
        // 0x522 is 1314, the Windows code for a privilege not held. Only the beginning is
        // compared, since the line number that follows changes with the program's source.
        EXPECT_TRUE(result.errors.starts_with("Error 0x522: Needed privileges not held\n| line: ")) << result.errors;
    }
    EXPECT_EQ(Run({"help"}, asNobody).output, kListing);
    // Help on one command needs no privileges either, even for a command that would itself be
    // refused.
    EXPECT_EQ(Run({"help", "take-control"}, asNobody).output, " <driver build number>\n");
    // The command line is checked before any privilege is asked for.
    EXPECT_EQ(Run({"enable-trace", "extra"}, asNobody).errors, "Failed to parse command line: Unexpected token: extra\n");
}

TEST_F(ControlProgram, WithNoDriverServingEveryDriverCommandFailsToOpenTheDevice)
{
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root to hold the privileges the commands ask for";
    }
    for (const auto& command : kDriverCommands) {
        const CommandResult result = Run(command);
        // Status 2 says that the device was not found. This message goes to the output and not to
        // the error stream, and the exit code is 1, unlike the failures before the device is
        // opened.
        EXPECT_EQ(result.output, "Failed to init DriverApiClient: status 0x2\n") << Joined(command);
        EXPECT_EQ(result.errors, "") << Joined(command);
        EXPECT_EQ(result.exitCode, kExitFailed) << Joined(command);
    }
}

// The stand-in served in the test's machine root.
class ControlProgramWithDriver : public ControlProgram {
protected:
    void SetUp() override
    {
        if (!IsRoot()) {
            GTEST_SKIP() << "needs root to hold the privileges the commands ask for";
        }
        standIn = std::make_unique<ChildProcess>(std::vector<std::string>{kStandIn, "serve"});
        // Serving once its own endpoint is there (the last it creates).
        for (int i = 0; i < 1000 && !std::filesystem::exists(RunFolder() / "VardenoDriverSim"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Ends the test here if the endpoint never appeared; the commands would otherwise fail
        // later with a less telling message.
        ASSERT_TRUE(std::filesystem::exists(RunFolder() / "VardenoDriverSim"));
    }
    void TearDown() override
    {
        if (standIn) {
            EXPECT_TRUE(Morvane::Testing::ExitedWith(standIn->Stop())) << "vardeno_driver_sim serve";
        }
    }

    std::filesystem::path RunFolder() const { return root.Path() / "run"; }
    // The log folder as the programs know it, C:\ProgramData\Morvane\DriverLogs, seen from
    // outside: drive C is a folder under the test's root.
    std::filesystem::path LogFolder() const { return root.Path() / "drives/C/ProgramData/Morvane/DriverLogs"; }

    // The framework switches of the stand-in.
    nlohmann::json Framework()
    {
        const CommandResult result = RunCommand({kStandIn, "status"});
        EXPECT_EQ(result.exitCode, 0);
        // Parsing is told not to throw. Output that is no JSON object gives a null value, so the
        // comparison in the test fails instead of the test breaking off.
        const auto status = nlohmann::json::parse(result.output, nullptr, false);
        return status.is_object() ? status["framework"] : nlohmann::json();
    }

    // Runs a command that is to succeed silently.
    void Succeeds(const std::vector<std::string>& command)
    {
        const CommandResult result = Run(command);
        EXPECT_EQ(result.exitCode, 0) << Joined(command) << ": " << result.output << result.errors;
        // Output and errors are joined, so a word on either stream counts as a failure.
        EXPECT_EQ(result.output + result.errors, "") << Joined(command);
    }

    std::unique_ptr<ChildProcess> standIn;
};

TEST_F(ControlProgramWithDriver, GetBuildNumberPrintsTheDriversBuild)
{
    const CommandResult result = Run({"get-build-number"});
    EXPECT_EQ(result.output, "Build number 10061\n");
    EXPECT_EQ(result.exitCode, 0);
}

TEST_F(ControlProgramWithDriver, EachCommandSwitchesItsPartOfTheDriver)
{
    const struct {
        std::vector<std::string> command;
        const char* field;
        nlohmann::json value;
    } cases[] = {
        {{"enable-trace"}, "traceEnabled", true},
        {{"enable-trace-debugger"}, "traceDebugger", true},
        {{"disable-trace-debugger"}, "traceDebugger", false},
        {{"disable-iocontrol-seh"}, "ioControlSeh", false},
        {{"enable-iocontrol-seh"}, "ioControlSeh", true},
        {{"return-control"}, "holdsApiControl", false},
        {{"take-control", "10061"}, "holdsApiControl", true},
        {{"return-control"}, "holdsApiControl", false},
        {{"take-control", "0"}, "holdsApiControl", true},
        {{"disable-trace-levels", "7"}, "traceLevels", 0},
        {{"enable-trace-levels", "0x1F"}, "traceLevels", 31},
        {{"disable-trace-levels", "31"}, "traceLevels", 0},
        {{"enable-trace-levels", "1Fh"}, "traceLevels", 31},
        {{"disable-trace-levels", "0x18"}, "traceLevels", 7},
        {{"enable-trace-file"}, "traceFileEnabled", true},
        {{"disable-trace-file"}, "traceFileEnabled", false},
        {{"disable-trace"}, "traceEnabled", false},
    };
    // All cases run against one driver, so each starts from what the one before left and the order
    // must stay. The trace levels show it: disabling 7 leaves 0, enabling 0x1F gives 31, disabling
    // 31 gives 0, 1Fh gives 31 again, and disabling 0x18, which is 24, leaves 7.
    for (const auto& c : cases) {
        Succeeds(c.command);
        EXPECT_EQ(Framework()[c.field], c.value) << Joined(c.command);
    }
}

TEST_F(ControlProgramWithDriver, EachCommandSendsItsRequestCode)
{
    // With tracing into the file on, the stand-in writes every later request it answers there.
    Succeeds({"enable-trace-file"});
    // Tracing as a whole must be on besides tracing into the file, or the requests below would
    // leave no line.
    Succeeds({"enable-trace"});
    const struct {
        std::vector<std::string> command;
        int code;
    } cases[] = {
        {{"get-build-number"}, 16},       {{"take-control", "10061"}, 17}, {{"return-control"}, 18},
        {{"take-control", "0"}, 17},      {{"enable-trace"}, 19},          {{"enable-trace-levels", "8"}, 21},
        {{"disable-trace-levels", "8"}, 22}, {{"enable-iocontrol-seh"}, 23}, {{"disable-iocontrol-seh"}, 24},
        {{"enable-trace-debugger"}, 27},  {{"disable-trace-debugger"}, 28},
    };
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(LogFolder())) {
        files.push_back(entry.path());
    }
    // Exactly one log file is expected, so the loop can go on reading the same path.
    ASSERT_EQ(files.size(), 1u);
    for (const auto& c : cases) {
        // The result is left unchecked here; what counts is the line the request leaves in the
        // log.
        Run(c.command);
        const std::string text = Morvane::Testing::ReadFileText(files[0]);
        // Picks the last line. The search starts before the final newline, which it would
        // otherwise find: in "a\nbc\n", of 5 characters, it starts at index 3, finds the newline
        // at 1 and returns "bc\n". With a single line nothing is found, and adding 1 to npos gives
        // 0, the whole text.
        const std::string line = text.substr(text.rfind('\n', text.size() - 2) + 1);
        // The slash before the code and the words after it pin the whole number, so 1 could not
        // pass for 16 or 17.
        EXPECT_NE(line.find("Control request 0x8021240B/" + std::to_string(c.code) + " from process "),
                  std::string::npos)
            << Joined(c.command) << ": " << line;
    }
    // The last three switch off what would write their line.
    Succeeds({"disable-trace-file"});
    // From here on the log can no longer show anything, so the status read-out has to confirm both
    // switches.
    Succeeds({"disable-trace"});
    EXPECT_EQ(Framework()["traceFileEnabled"], false);
    EXPECT_EQ(Framework()["traceEnabled"], false);
}

TEST_F(ControlProgramWithDriver, TakeControlAddressesTheDeviceOfTheBuildItNames)
{
    // Each of the two devices taken away in turn: only the command addressing the other opens.
    for (const std::string device : {"VardenoControl10061", "VardenoControl"}) {
        std::filesystem::rename(RunFolder() / device, RunFolder() / "set-aside");
        const bool buildDeviceAway = device == "VardenoControl10061";
        for (const std::string build : {"10061", "0", "0x274D"}) {
            // Build 0 addresses the device without a number and any other build the one that
            // carries it. 0x274D is 10061, so the hexadecimal form must lead to the same device as
            // the decimal one.
            const bool opensBuildDevice = build != "0";
            const CommandResult result = Run({"take-control", build});
            // Equal flags mean that the command addresses the device that was set aside: build
            // 10061 with the numbered device away, or build 0 with the plain one away. Both must
            // fail, and the other pairings must succeed.
            if (opensBuildDevice == buildDeviceAway) {
                EXPECT_EQ(result.output, "Failed to init DriverApiClient: status 0x2\n") << device << " " << build;
                EXPECT_EQ(result.exitCode, kExitFailed);
            } else {
                EXPECT_EQ(result.output, "") << device << " " << build;
                EXPECT_EQ(result.exitCode, 0);
            }
        }
        // Put back before the next round, which needs this device in place and the name
        // "set-aside" free.
        std::filesystem::rename(RunFolder() / "set-aside", RunFolder() / device);
    }
    // Both devices are back by now, so this fails only because no device carries that number; the
    // command does not fall back to the plain one.
    EXPECT_EQ(Run({"take-control", "10062"}).output, "Failed to init DriverApiClient: status 0x2\n");
}

TEST_F(ControlProgramWithDriver, AnUnreadableMaskIsRefusedBeforeAnythingIsSent)
{
    const CommandResult result = Run({"enable-trace-levels", "abc"});
    EXPECT_EQ(result.errors, "Failed to parse command line: Invalid parameter value: MaskLevel\n");
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.exitCode, kExitError);
    EXPECT_EQ(Framework()["traceLevels"], 7);
}

TEST_F(ControlProgramWithDriver, EnableTraceFileCreatesTheLogFolderAndNamesIt)
{
    // Serving alone does not create the folder, so its existence afterwards is the work of the
    // command.
    ASSERT_FALSE(std::filesystem::exists(LogFolder()));
    Succeeds({"enable-trace-file"});
    EXPECT_TRUE(std::filesystem::is_directory(LogFolder()));
    EXPECT_EQ(Framework()["traceFileEnabled"], true);
}

TEST_F(ControlProgramWithDriver, FailuresOfEnableTraceFileArePrintedAndExitWithOne)
{
    // The stand-in traces only into its own log folder; this run names another.
    const CommandResult result = Run({"enable-trace-file"}, {"env", "ALLUSERSPROFILE=C:\\Elsewhere"});
    EXPECT_EQ(result.output, "Failed to enable trace into file: status 0x5\n");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.exitCode, kExitFailed);
    // The program creates the folder before it sends the request, so the folder is there although
    // the request was refused.
    EXPECT_TRUE(std::filesystem::is_directory(root.Path() / "drives/C/Elsewhere/Morvane/DriverLogs"));
    EXPECT_EQ(Framework()["traceFileEnabled"], false);

    // A folder on a drive that does not exist cannot be created; nothing is sent.
    const CommandResult noFolder = Run({"enable-trace-file"}, {"env", "ALLUSERSPROFILE=Q:\\Data"});
    // The printed path ends in a backslash because the program prints the folder in that form.
    EXPECT_EQ(noFolder.output, "Failed to create log directory: Q:\\Data\\Morvane\\DriverLogs\\\n");
    EXPECT_EQ(noFolder.exitCode, kExitFailed);
}

}  // namespace
