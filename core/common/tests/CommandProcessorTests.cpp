// The command processor with recorded commands: which command runs for a command line, what is
// printed on which stream, and the exit code.

#include "CapturedConsole.h"
#include "core/common/Error.h"
#include "kernel/win/framework/usermode/command_line/CommandLineError.h"
#include "kernel/win/framework/usermode/command_line/Processor.h"
#include "kernel/win/framework/usermode/command_line/ProgramName.h"
#include "kernel/win/framework/usermode/command_line/testing/RecordingCommand.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace Morvane::Kernel::UserMode::CommandLine;
using Morvane::Kernel::UserMode::CommandLine::Testing::RecordingCommand;
using Morvane::Testing::CapturedConsole;

namespace {

// What one Process call shows to the outside, copied out so that it can be compared after the real
// streams are back in place.
struct Outcome {
    int exitCode = 0;
    std::wstring out;      // std::wcout
    std::wstring error;    // std::wcerr
    std::string narrowError;  // std::cerr
};

// Each test gets a new processor with three recording commands. The fixture and the processor
// share ownership of them, so a test can change a command after its registration and read its
// recorded runs afterwards.
class CommandProcessor : public ::testing::Test {
protected:
    void SetUp() override
    {
        create->namedArguments = {L"path"};
        create->synopsis = L" -path=<folder>\n";
        create->description = L"create a session";
        storage->namedArguments = {L"StorageSize"};
        storage->description = L"set the storage";
        enableTrace->description = L"switch on traces";
        processor = CreateProcessor();
        // The help command is not registered here, yet it appears in the listing, so it comes with
        // the processor. The order of registration differs from the sorted order that Listing
        // expects.
        for (const auto& command : {create, storage, enableTrace}) {
            processor->Register(command);
        }
    }

    Outcome Run(std::vector<std::wstring> arguments)
    {
        // The program path goes in as the first element, as in a real argument vector. It must be
        // inserted before the pointers are collected, since inserting moves the strings and would
        // leave earlier pointers dangling.
        arguments.insert(arguments.begin(), L"/opt/tools/vardeno_control");
        std::vector<const wchar_t*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(argument.c_str());
        }
        // Process runs while the capture is active, and the texts have to be copied before it
        // ends. If Process throws, unwinding destroys the capture and the real streams return.
        CapturedConsole console;
        Outcome outcome;
        outcome.exitCode = processor->Process(argv.data(), argv.data() + argv.size());
        outcome.out = console.WideOut();
        outcome.error = console.WideError();
        outcome.narrowError = console.Error();
        return outcome;
    }

    std::size_t Runs() const { return create->runs.size() + storage->runs.size() + enableTrace->runs.size(); }

    std::wstring Listing() const
    {
        // The usage text names the running executable, not the path that Run puts in front, so the
        // expected text asks for the same name instead of spelling out vardeno_control.
        const std::wstring program = GetProgramName();
        return L"Usage: " + program + L" <command> [<option> [... <option>]]\n"
               L"where <command> is one of folowing:\n"
               L"  create - create a session\n"
               L"  enable-trace - switch on traces\n"
               L"  help - show specified command usage\n"
               L"  storage - set the storage\n"
               L"To get help for the specific command use: " + program + L" help <command>\n";
    }

    std::shared_ptr<RecordingCommand> create = std::make_shared<RecordingCommand>(L"create");
    std::shared_ptr<RecordingCommand> storage = std::make_shared<RecordingCommand>(L"storage");
    std::shared_ptr<RecordingCommand> enableTrace = std::make_shared<RecordingCommand>(L"enable-trace");
    std::shared_ptr<Processor> processor;
};

TEST_F(CommandProcessor, HelpAndParseFailuresPrintOnTheirStreamsWithTheirExitCodes)
{
    // The second line is the synopsis of the help command, the same text that "help help" prints.
    const std::wstring kParseFailure = L"Failed to parse command line.\n <command>\n";
    // Help for one command is spread over two streams: "usage: create " goes to std::wcerr and the
    // synopsis to std::wcout. The option help ignores case, but the keyword does not, so -HELP
    // lists the commands while HELP is unknown. Parsing comes before the unknown-command report:
    // "foo -x" is a parse failure, not an unknown foo. Each command accepts just its own names, so
    // -storageSize fails for enable-trace although storage has it.
    const struct {
        std::vector<std::wstring> arguments;
        int exitCode;
        std::wstring out;
        std::wstring error;
        std::string narrowError;
    } cases[] = {
        {{}, kExitDone, Listing(), L"", ""},
        {{L"help"}, kExitDone, Listing(), L"", ""},
        {{L"-help"}, kExitDone, Listing(), L"", ""},
        {{L"/help"}, kExitDone, Listing(), L"", ""},
        {{L"-HELP"}, kExitDone, Listing(), L"", ""},
        {{L"enable-trace", L"-help"}, kExitDone, L"", L"usage: enable-trace \n", ""},
        {{L"help", L"help"}, kExitDone, L" <command>\n", L"usage: help ", ""},
        {{L"create", L"help"}, kExitDone, L" -path=<folder>\n", L"usage: create ", ""},
        {{L"help", L"nosuch"}, kExitDone, Listing(), L"Unknown command: nosuch\n", ""},
        {{L"help", L"create", L"protect"}, kExitError, L"", L"", "Failed to parse command line: Unexpected token: protect\n"},
        {{L"HELP"}, kExitFailed, L"", L"Unknown command: HELP\n", ""},
        {{L"Enable-Trace"}, kExitFailed, L"", L"Unknown command: Enable-Trace\n", ""},
        {{L"foo", L"-x"}, kExitError, L"", kParseFailure, ""},
        {{L"enable-trace", L"-storageSize=5"}, kExitError, L"", kParseFailure, ""},
        {{L"enable-trace", L"-nosuch=5"}, kExitError, L"", kParseFailure, ""},
        {{L"enable-trace", L"extra"}, kExitError, L"", L"", "Failed to parse command line: Unexpected token: extra\n"},
    };
    for (const auto& c : cases) {
        // The joined arguments label each expectation, since a failure would otherwise not tell
        // which row it came from.
        std::wstring line;
        for (const auto& argument : c.arguments) {
            line += L" " + argument;
        }
        const Outcome outcome = Run(c.arguments);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << line;
        EXPECT_EQ(outcome.out, c.out) << line;
        EXPECT_EQ(outcome.error, c.error) << line;
        EXPECT_EQ(outcome.narrowError, c.narrowError) << line;
    }
    // Covers the whole table at once: neither help nor a refused command line may reach a
    // command's own action.
    EXPECT_EQ(Runs(), 0u);
}

TEST_F(CommandProcessor, TheCommandRunsWithItsOwnParsedArguments)
{
    // The count covers "first" alone; the keyword is not counted, although it is recorded as
    // positional element 0 below.
    create->argumentCount = 1;
    const Outcome outcome = Run({L"create", L"-Path=C:\\a", L"first", L"/PATH:C:\\b"});
    EXPECT_EQ(outcome.exitCode, kExitDone);
    ASSERT_EQ(create->runs.size(), 1u);
    EXPECT_EQ(create->runs[0].positional, (std::vector<std::wstring>{L"create", L"first"}));
    // Both spellings of the name are gathered under path, in the order they were typed.
    EXPECT_EQ(create->runs[0].values[L"path"], (std::vector<std::wstring>{L"C:\\a", L"C:\\b"}));

    // A command that reports failure gives kExitFailed, which is distinct from the kExitError used
    // for exceptions and parse failures.
    enableTrace->result = CommandOutcome::Failed;
    EXPECT_EQ(Run({L"enable-trace"}).exitCode, kExitFailed);
    EXPECT_EQ(enableTrace->runs.size(), 1u);
}

TEST_F(CommandProcessor, ErrorsOfACommandAreReportedWithMinusOne)
{
    // The type of the exception decides the stream: this error is formatted with its code and
    // location on std::wcerr, while the runtime_error further down shows its bare text on
    // std::cerr.
    enableTrace->action = [](const Parameters&) {
        throw Morvane::Common::Error(MORVANE_ERROR_LOCATION(), 0x20, L"The device broke");
    };
    Outcome outcome = Run({L"enable-trace"});
    EXPECT_EQ(outcome.exitCode, kExitError);
    // Just the beginning and the end are compared, because the location in between contains a line
    // number that changes whenever this source is edited.
    EXPECT_TRUE(outcome.error.starts_with(L"Error 0x20: The device broke\n| line: ")) << outcome.error;
    EXPECT_TRUE(outcome.error.ends_with(L"\n"));

    enableTrace->action = [](const Parameters&) { throw std::runtime_error("plain failure"); };
    outcome = Run({L"enable-trace"});
    EXPECT_EQ(outcome.exitCode, kExitError);
    EXPECT_EQ(outcome.narrowError, "plain failure\n");

    // A name beyond Latin-1 keeps the low byte of each unit: U+0429 shows as U+0029, U+03A9 as
    // U+00A9, written as UTF-8.
    enableTrace->action = [](const Parameters&) { throw NoParameterError(L"\u0429\u03A9x"); };
    // The low byte 0x29 is the closing parenthesis, which is why the expected name starts with
    // one; 0xA9 needs two bytes in UTF-8, C2 A9.
    outcome = Run({L"enable-trace"});
    EXPECT_EQ(outcome.exitCode, kExitError);
    EXPECT_EQ(outcome.narrowError, "Failed to parse command line: Mandatory parameter expected: )\xC2\xA9x\n");

    // Anything else is left to the program's entry.
    enableTrace->action = [](const Parameters&) { throw std::logic_error("stoul"); };
    // A logic_error passes through Process uncaught, unlike the runtime_error above, so whoever
    // calls Process has to handle it.
    EXPECT_THROW(Run({L"enable-trace"}), std::logic_error);
}

TEST_F(CommandProcessor, AnEmptyArgumentVectorIsAParseFailure)
{
    CapturedConsole console;
    // Calls Process directly because Run adds a program path. With that path alone the listing is
    // printed and the exit code is kExitDone; without even the path, parsing fails.
    EXPECT_EQ(processor->Process(nullptr, nullptr), kExitError);
    EXPECT_EQ(console.WideError(), L"Failed to parse command line.\n <command>\n");
}

TEST_F(CommandProcessor, PrivilegesAreAskedForOnlyByCommandsThatNeedThem)
{
    // The skip returns from the test at once, so without root the lines below do not run and
    // nothing is reported as failed.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to hold the backup and restore privileges";
    }
    enableTrace->needsPrivileges = true;
    EXPECT_EQ(Run({L"enable-trace"}).exitCode, kExitDone);
    EXPECT_EQ(enableTrace->runs.size(), 1u);
}

TEST_F(CommandProcessor, ALaterRegistrationReplacesTheCommandOfItsKeyword)
{
    // The fixture member create still points to the replaced command, which makes it possible to
    // check below that the old one did not run.
    auto other = std::make_shared<RecordingCommand>(L"create");
    other->description = L"the other create";
    processor->Register(other);
    EXPECT_EQ(Run({L"create"}).exitCode, kExitDone);
    EXPECT_EQ(other->runs.size(), 1u);
    EXPECT_TRUE(create->runs.empty());
    // The listing has to follow the replacement too, not just the choice of the command to run.
    EXPECT_NE(Run({}).out.find(L"  create - the other create\n"), std::wstring::npos);
}

TEST(ProgramName, IsTheFileNameWithoutItsExtension)
{
    // Both kinds of slash end the directory part, and the name is then cut at its last dot:
    // my.tool.exe keeps my.tool. A dot in a directory, as in /opt/v1.2, must not cut anything, and
    // an empty path gives an empty name.
    const struct {
        const wchar_t* path;
        const wchar_t* name;
    } cases[] = {
        {L"C:\\tools\\my.tool.exe", L"my.tool"},
        {L"vardeno_control.exe", L"vardeno_control"},
        {L"./vardeno_control", L"vardeno_control"},
        {L"/opt/v1.2/vardeno_control", L"vardeno_control"},
        {L"C:\\dir.v2\\tool", L"tool"},
        {L"vardeno_control", L"vardeno_control"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProgramNameFromPath(c.path), c.name) << std::wstring(c.path);
    }
    // Ties the test to the name of its executable: building these tests under another name makes
    // this line fail.
    EXPECT_EQ(GetProgramName(), L"vardeno_framework_tests");
}

}  // namespace
