// Parameters, error texts, the container's order, the console's UTF-8 streams and the argument
// checks of the driver-wide commands (which reject before opening a device).

#include "CapturedConsole.h"
#include "common/testing/ScopedMachineRoot.h"
#include "core/common/CommandLine.h"
#include "kernel/win/framework/usermode/command_line/CommandContainer.h"
#include "kernel/win/framework/usermode/command_line/CommandLineError.h"
#include "kernel/win/framework/usermode/command_line/DriverCommands.h"
#include "kernel/win/framework/usermode/command_line/Parameters.h"
#include "kernel/win/framework/usermode/command_line/Utf8Console.h"
#include "kernel/win/framework/usermode/command_line/testing/RecordingCommand.h"

#include <gtest/gtest.h>

using namespace Morvane::Kernel::UserMode::CommandLine;
using Morvane::Kernel::UserMode::CommandLine::Testing::RecordingCommand;

namespace {

// The command line of the tokens as the command parses it, in Parameters.
std::unique_ptr<Parameters> ParametersOf(const Command& command, const std::vector<std::wstring>& tokens)
{
    // The pointers lead into the strings of tokens, which therefore have to stay unchanged until
    // the enumerator has copied them.
    std::vector<const wchar_t*> argv;
    for (const auto& token : tokens) {
        argv.push_back(token.c_str());
    }
    // data() plus size() also works for an empty vector, where it gives an empty range and thus no
    // tokens.
    auto enumerator = Morvane::Common::MakeTokenEnumerator(argv.data(), argv.data() + argv.size());
    return std::make_unique<Parameters>(Morvane::Common::CreateCommandLine(*enumerator, *command.CreateParser()));
}

// The text of the error the call throws, or "none".
template <class Call>
std::string ThrownText(Call call)
{
    // Catches just the command line framework's Error; an exception of another type leaves the
    // helper and fails the test that called it.
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "none";
}

TEST(CommandParameters, ANameGivenTwiceIsRefusedWhereOneValueIsExpected)
{
    RecordingCommand command(L"create");
    command.namedArguments = {L"path", L"size"};
    // The prefix, the separator and the letter case differ, yet -PATH= and /path: both count as
    // values of the one name path.
    const auto parameters = ParametersOf(command, {L"create", L"-PATH=C:\\a", L"/path:C:\\b", L"-Size=5"});
    // GetValue accepts the repetition and gives the last value, while the required and optional
    // getters below throw. Their message repeats the name as the caller spelled it (Path, then
    // path), not as it stood on the command line.
    EXPECT_EQ(parameters->GetValue(L"path", L""), L"C:\\b");
    EXPECT_EQ(ThrownText([&] { parameters->GetRequiredValue(L"Path"); }),
              "Failed to parse command line: Parameter specified more then once: Path");
    EXPECT_EQ(ThrownText([&] { parameters->GetOptionalValue(L"path", L"x"); }),
              "Failed to parse command line: Parameter specified more then once: path");
    EXPECT_EQ(parameters->GetRequiredValue(L"size"), L"5");
    EXPECT_EQ(parameters->GetOptionalValue(L"SIZE", L"0"), L"5");

    // With no value at all the two getters part ways: the optional one returns its default, the
    // required one throws.
    const auto none = ParametersOf(command, {L"create"});
    EXPECT_EQ(none->GetOptionalValue(L"size", L"0"), L"0");
    EXPECT_EQ(ThrownText([&] { none->GetRequiredValue(L"path"); }),
              "Failed to parse command line: Mandatory parameter expected: path");
}

// The last expected string is built with an explicit length of 4 because its final byte is zero;
// built from the bare literal it would end after three bytes.
TEST(CommandParameters, ErrorTextsNameTheKindAndKeepTheLowByteOfEachUnit)
{
    EXPECT_EQ(std::string(InvalidParameterError(L"MaskLevel").what()),
              "Failed to parse command line: Invalid parameter value: MaskLevel");
    EXPECT_EQ(std::string(NoPrivilegeError(L"Debug").what()), "Failed to parse command line: No required privilege: Debug");
    EXPECT_EQ(std::string(Error(L"Failed to initialize help command processor").what()),
              "Failed to parse command line: Failed to initialize help command processor");
    // U+0142 keeps 0x42; U+00E9 stays 0xE9; U+1F600 is two UTF-16 units, 0xD83D 0xDE00.
    EXPECT_EQ(NarrowLowBytes(L"\u0142\u00E9\U0001F600"), std::string("\x42\xE9\x3D\x00", 4));
}

TEST(CommandParameters, SurplusPositionalTokensAreRefusedFromTheFirst)
{
    RecordingCommand command(L"take");
    // The count leaves out the keyword, although the keyword is itself the first positional token.
    // With a count of 1, "take 1" fits, and in "take 1 two three" the first surplus token is
    // "two", the one the message names.
    command.argumentCount = 1;
    EXPECT_EQ(ThrownText([&] { command.CheckArguments(*ParametersOf(command, {L"take", L"1"})); }), "none");
    EXPECT_EQ(ThrownText([&] { command.CheckArguments(*ParametersOf(command, {L"take", L"1", L"two", L"three"})); }),
              "Failed to parse command line: Unexpected token: two");
}

TEST(CommandContainer, KeepsCommandsInTheOrderOfTheirKeywords)
{
    CommandContainer container;
    // Added out of order on purpose of the check below. One keyword is the beginning of another
    // here, and the shorter disable-trace has to come before disable-trace-debugger.
    for (const wchar_t* keyword : {L"track", L"take-control", L"disable-trace-debugger", L"disable-trace", L"help"}) {
        container.Add(std::make_shared<RecordingCommand>(keyword));
    }
    struct Keywords : CommandContainer::Observer {
        void Visit(const Command& command) override { seen.push_back(command.GetKeyword()); }
        std::vector<std::wstring> seen;
    } keywords;
    container.ForEach(keywords);
    EXPECT_EQ(keywords.seen, (std::vector<std::wstring>{L"disable-trace", L"disable-trace-debugger", L"help",
                                                        L"take-control", L"track"}));
    // Unlike parameter names, keywords are looked up with their exact letter case.
    EXPECT_TRUE(container.Find(L"track"));
    EXPECT_FALSE(container.Find(L"Track"));
}

TEST(Utf8Console, NarrowAndWideTextsMeetInOrderAsUtf8)
{
    // The capture has to exist before Utf8Console does, so that the converted bytes land in the
    // captured narrow buffers. The inner scope ends the console first, which gives the wide
    // streams back their captured buffers before the capture itself is undone.
    Morvane::Testing::CapturedConsole captured;
    {
        Utf8Console console;
        std::wcerr << L"\u00E9 1 ";
        std::cerr << "2 ";
        // Numbers and manipulators still work on the redirected wide streams: 3 arrives as a
        // digit, and 255 in hex arrives as ff.
        std::wcerr << L"\u03A9" << 3 << L'\n';
        std::wcout << L"\U0001F600 out" << std::hex << 255u << L'\n';
    }
    // Wide and narrow writes share one narrow stream here, so their order can be compared. The
    // literal is split before the 3 because a hex escape takes in all hex digits that follow it,
    // and \xA93 would be read as one character.
    EXPECT_EQ(captured.Error(), "\xC3\xA9 1 2 \xCE\xA9" "3\n");
    EXPECT_EQ(captured.Out(), "\xF0\x9F\x98\x80 outff\n");
    // The wide streams have their own buffers back.
    std::wcerr << L"after";
    EXPECT_EQ(captured.WideError(), L"after");
}

TEST(DriverCommands, ArgumentsAreCheckedBeforeTheDeviceIsOpened)
{
    Morvane::Testing::ScopedMachineRoot root;
    TakeApiControlCommand take(L"VardenoControl");
    EnableTraceLevelsCommand levels(L"VardenoControl");
    DisableTraceLevelsCommand noLevels(L"VardenoControl");
    // The bad numbers each break a different rule: 10061x has a trailing letter, 4294967296 is
    // 2^32 and so one more than 32 bits can hold, "12 34" is a single token with a space inside,
    // and 0x has a prefix without digits. A missing argument is named by its synopsis text, but a
    // bad trace mask is named MaskLevel.
    const struct {
        Command* command;
        std::vector<std::wstring> tokens;
        std::string error;
    } cases[] = {
        {&take, {L"take-control"}, "Failed to parse command line: Mandatory parameter expected: <driver build number>"},
        {&take, {L"take-control", L"10061x"}, "Failed to parse command line: Invalid parameter value: <driver build number>"},
        {&take, {L"take-control", L"4294967296"}, "Failed to parse command line: Invalid parameter value: <driver build number>"},
        {&take, {L"take-control", L"12 34"}, "Failed to parse command line: Invalid parameter value: <driver build number>"},
        {&levels, {L"enable-trace-levels"},
         "Failed to parse command line: Mandatory parameter expected: <number defining combination of trace levels>"},
        {&levels, {L"enable-trace-levels", L"abc"}, "Failed to parse command line: Invalid parameter value: MaskLevel"},
        {&noLevels, {L"disable-trace-levels", L"0x"}, "Failed to parse command line: Invalid parameter value: MaskLevel"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the output of one command from counting against the
        // next.
        Morvane::Testing::CapturedConsole console;
        EXPECT_EQ(ThrownText([&] { c.command->Execute(*ParametersOf(*c.command, c.tokens)); }), c.error)
            << std::wstring(c.tokens.back());
        // A failed attempt to reach the device prints a message on std::wcout, as the next test
        // shows, so an empty stream here means the arguments were refused before that point.
        EXPECT_EQ(console.WideOut(), L"");
    }
}

TEST(DriverCommands, ADeviceThatIsNotServedIsReportedAsAFailure)
{
    Morvane::Testing::ScopedMachineRoot root;
    TakeApiControlCommand take(L"VardenoControl");
    Morvane::Testing::CapturedConsole console;
    // 0x275D is 10077 in hexadecimal form and passes the argument check. The command therefore
    // gets as far as the device, and that failure comes back as an outcome with a printed status
    // instead of an exception.
    EXPECT_EQ(take.Execute(*ParametersOf(take, {L"take-control", L"0x275D"})), CommandOutcome::Failed);
    EXPECT_EQ(console.WideOut(), L"Failed to init DriverApiClient: status 0x2\n");
}

TEST(DriverCommands, SynopsisAndArgumentCountFollowTheArgument)
{
    const TakeApiControlCommand take(L"VardenoControl");
    const DisableTraceLevelsCommand levels(L"VardenoControl");
    const EnableTraceCommand trace(L"VardenoControl");
    // The synopsis brings its own leading space and line end, so it can be written straight after
    // the keyword. A command without an argument writes nothing, not even the line end.
    const struct {
        const Command* command;
        std::wstring synopsis;
        std::size_t count;
    } cases[] = {
        {&take, L" <driver build number>\n", 1},
        {&levels, L" <number defining combination of trace levels>\n", 1},
        {&trace, L"", 0},
    };
    for (const auto& c : cases) {
        std::wostringstream synopsis;
        c.command->PrintArguments(synopsis);
        EXPECT_EQ(synopsis.str(), c.synopsis) << c.command->GetKeyword();
        EXPECT_EQ(c.command->GetArgumentCount(), c.count) << c.command->GetKeyword();
        EXPECT_TRUE(c.command->NeedsPrivileges());
    }
}

}  // namespace
