// The command-line parser: rules from the self-defense settings, the split of a command line
// and its log line.

#include "protection/commandline/CommandLineParser.h"

#include "common/testing/LogCapture.h"
#include "protection/commandline/DescribeProcessCommandLine.h"
#include "protection/tests/SelfDefenseDocuments.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using namespace Morvane::Dravik::Tervalis::Protection::Testing;
using Morvane::Testing::ScopedLogCapture;

namespace {

// cmd.exe and rundll32.exe among the signed entries, powershell.exe, python.exe and a second
// rundll32-like image among the unsigned ones; notepad.exe without a rule.
std::shared_ptr<Protection::Cfg::SelfDefense> InterpreterRules()
{
    auto document = SelfDefenseDocument();
    auto& untrusted = document->Processes.Untrusted;
    untrusted.Signed.push_back(UntrustedEntry("*\\notepad.exe"));
    untrusted.Signed.push_back(UntrustedEntry("*\\cmd.exe", CommandRule({"-", "/"}, {"c"})));
    // The second list, the script options, is empty: no option can introduce the script here, so
    // it is the first token that starts with neither "-" nor "/".
    untrusted.Signed.push_back(UntrustedEntry("*\\rundll32.exe", CommandRule({"-", "/"}, {})));
    // The lists are the symbols, the script options and the multi options. The token after
    // -Command or -File becomes the script, while the one after -ExecutionPolicy is kept with the
    // option as its value.
    untrusted.Unsigned.push_back(UntrustedEntry("*\\powershell.exe", CommandRule({"-"}, {"Command", "File"}, {"ExecutionPolicy"})));
    untrusted.Unsigned.push_back(UntrustedEntry("*\\python.exe", CommandRule({"-"}, {"c"})));
    // The same rule as rundll32.exe under another mask, so the two cases with a comma differ by
    // the image alone: of the two, only rundll32.exe loses the text from the comma on.
    untrusted.Unsigned.push_back(UntrustedEntry("*\\rundll64.exe", CommandRule({"-", "/"}, {})));
    return document;
}

// The image picks the rule and the interpreter comes from the first token of the command line, so
// the two may be spelled differently. An expected boost::none means no result at all, unlike a
// result without a script.
struct ParseCase {
    const char* name;
    std::wstring image;
    std::wstring commandLine;
    boost::optional<ParsedCommandLine> expected;
};

// A null script is none.
ParsedCommandLine Split(std::wstring interpreter, std::vector<std::wstring> options, const wchar_t* script,
                        std::vector<std::wstring> arguments = {})
{
    // The braces take the script before the options, while the parameters put the options first.
    return ParsedCommandLine{std::move(interpreter), script ? boost::optional<std::wstring>(script) : boost::none,
                             std::move(options), std::move(arguments)};
}

// The log form, or "absent": readable in a failure message, and telling every field apart.
std::string Described(const boost::optional<ParsedCommandLine>& parsed)
{
    std::ostringstream text;
    if (parsed) {
        DescribeProcessCommandLine(text, *parsed);
    } else {
        text << "absent";
    }
    return text.str();
}

const std::wstring Cmd = L"C:\\Windows\\System32\\cmd.exe";
// The file name is in capitals although the mask is in lower case, so each PowerShell case also
// relies on masks matching without regard to case.
const std::wstring PowerShell = L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\POWERSHELL.EXE";

TEST(CommandLineParser, SplitsCommandLinesByTheRuleOfTheImage)
{
    CommandLineParser parser;
    parser.Update(nullptr, InterpreterRules());

    // The script rules, traced: "-com" matches three letters of "Command" and is used up, so the
    // next token, "Get-Item", is the script. In "-Commandx" seven letters match and one is left,
    // so the option is cut to "-Command" and "x" is the script. Once the script is found, later
    // tokens are arguments even when they start with a symbol, as in "run.bat /c -x". Blanks
    // separate one by one, so two in a row enclose an empty argument.
    const ParseCase cases[] = {
        {"script option and its value", Cmd, L"cmd.exe /c dir x", Split(L"cmd.exe", {L"/c"}, L"dir", {L"x"})},
        {"script option joined to its value", Cmd, L"cmd.exe /cdir x", Split(L"cmd.exe", {L"/c"}, L"dir", {L"x"})},
        {"abbreviated script option", PowerShell, L"powershell.exe -com Get-Item a",
         Split(L"powershell.exe", {L"-com"}, L"Get-Item", {L"a"})},
        {"script option running on into the script", PowerShell, L"powershell.exe -Commandx y",
         Split(L"powershell.exe", {L"-Command"}, L"x", {L"y"})},
        {"multi option with its value", PowerShell, L"powershell.exe -ExecutionPolicy Bypass -File a.ps1 b",
         Split(L"powershell.exe", {L"-ExecutionPolicy Bypass", L"-File"}, L"a.ps1", {L"b"})},
        {"multi option as the last token", PowerShell, L"powershell.exe -NoProfile -executionpolicy",
         Split(L"powershell.exe", {L"-NoProfile", L"-executionpolicy"}, nullptr)},
        {"script option as the last token", Cmd, L"cmd.exe /C", Split(L"cmd.exe", {L"/C"}, nullptr)},
        {"first argument without a symbol", Cmd, L"cmd.exe run.bat /c -x", Split(L"cmd.exe", {}, L"run.bat", {L"/c", L"-x"})},
        {"rundll32 loses the entry point", L"C:\\Windows\\System32\\rundll32.exe",
         L"rundll32.exe shell32.dll,Control_RunDLL desk.cpl", Split(L"rundll32.exe", {}, L"shell32.dll", {L"desk.cpl"})},
        {"another key keeps the comma", L"C:\\Tools\\rundll64.exe", L"rundll64.exe shell32.dll,Control_RunDLL",
         Split(L"rundll64.exe", {}, L"shell32.dll,Control_RunDLL")},
        {"quoted first token", L"C:\\Program Files\\Python\\python.exe",
         L"\"C:\\Program Files\\Python\\python.exe\" -c print(1)",
         Split(L"C:\\Program Files\\Python\\python.exe", {L"-c"}, L"print(1)")},
        {"two blanks give an empty argument", Cmd, L"cmd.exe /c dir  x", Split(L"cmd.exe", {L"/c"}, L"dir", {L"", L"x"})},
        {"a final blank gives an empty argument", Cmd, L"cmd.exe /c dir ", Split(L"cmd.exe", {L"/c"}, L"dir", {L""})},
        {"escaped quotes stay as text", Cmd, L"cmd.exe /c echo \\\"a b\\\"",
         Split(L"cmd.exe", {L"/c"}, L"echo", {L"\"a", L"b\""})},
        {"two backslashes before a quote", Cmd, L"cmd.exe /c x\\\\\"y", Split(L"cmd.exe", {L"/c"}, L"x\\\"y")},
        {"backslashes elsewhere stay", Cmd, L"cmd.exe /c C:\\a\\ b\\\\c", Split(L"cmd.exe", {L"/c"}, L"C:\\a\\", {L"b\\\\c"})},
        {"interpreter alone", Cmd, L"cmd.exe", Split(L"cmd.exe", {}, nullptr)},
        {"image without a rule", L"C:\\Windows\\notepad.exe", L"notepad.exe a.txt", boost::none},
        {"image not listed", L"C:\\Windows\\explorer.exe", L"explorer.exe /c x", boost::none},
        {"empty command line", Cmd, L"", boost::none},
    };
    for (const ParseCase& test : cases) {
        EXPECT_EQ(Described(parser.Parse(test.image, test.commandLine)), Described(test.expected)) << test.name;
    }
}

TEST(CommandLineParser, LogsEachParsedCommandLine)
{
    CommandLineParser parser;
    parser.Update(nullptr, InterpreterRules());
    // Started after Update(), so the exact comparison at the end covers what the three Parse()
    // calls log and nothing from loading the rules.
    ScopedLogCapture log;
    parser.Parse(Cmd, L"cmd.exe /c dir x");
    parser.Parse(PowerShell, L"powershell.exe -NoProfile");
    parser.Parse(L"C:\\Windows\\explorer.exe", L"explorer.exe");
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  R"(Parsed "cmd.exe /c dir x": [Interpreter: "cmd.exe" | Script: "dir" | Option: "/c" | Arguments: "x"])",
                                  R"(Parsed "powershell.exe -NoProfile": [Interpreter: "powershell.exe" | Option: "-NoProfile"])",
                              }));
}

TEST(CommandLineParser, EachDocumentReplacesTheRulesAndTheFirstEntryOfAMaskWins)
{
    CommandLineParser parser;
    EXPECT_EQ(Described(parser.Parse(Cmd, L"cmd.exe /c dir")), Described(boost::none)) << "no rules before the first document";

    auto twice = SelfDefenseDocument();
    twice->Processes.Untrusted.Signed.push_back(UntrustedEntry("*\\cmd.exe", CommandRule({"/"}, {"k"})));
    twice->Processes.Untrusted.Unsigned.push_back(UntrustedEntry("*\\cmd.exe", CommandRule({"/"}, {"c"})));
    UpdatableInterface<Protection::Cfg::SelfDefense>& subscriber = parser;  // as the settings updater publishes
    subscriber.Update(nullptr, twice);
    EXPECT_EQ(Described(parser.Parse(Cmd, L"cmd.exe /k dir")), Described(Split(L"cmd.exe", {L"/k"}, L"dir")));
    EXPECT_EQ(Described(parser.Parse(Cmd, L"cmd.exe /c dir")), Described(Split(L"cmd.exe", {L"/c"}, L"dir"))) << "/c is no script option";

    // cmd.exe is still listed here but carries no command rule. The absent result shows that the
    // rules of the earlier document are dropped, not merged with the new ones.
    auto withoutRules = SelfDefenseDocument();
    withoutRules->Processes.Untrusted.Signed.push_back(UntrustedEntry("*\\cmd.exe"));
    parser.Update(twice, withoutRules);
    EXPECT_EQ(Described(parser.Parse(Cmd, L"cmd.exe /k dir")), Described(boost::none)) << "a document without rules";

    // The rules are put back first, so that the absent result below comes from the null document
    // and not from the step before.
    parser.Update(nullptr, InterpreterRules());
    parser.Update(nullptr, nullptr);
    EXPECT_EQ(Described(parser.Parse(Cmd, L"cmd.exe /c dir")), Described(boost::none)) << "an absent document";
}

TEST(MatchOptionPrefix, AnswersThePositionAfterTheFirstSharedLeadingRun)
{
    // The third argument is the position where matching starts, past the symbol, and the answer is
    // a position in the token, not a length: "-com" from 1 gives 4. The empty entry shares no
    // character and must not end the search before "Command" and "File".
    const std::vector<std::wstring> entries{L"", L"Command", L"File"};
    EXPECT_EQ(MatchOptionPrefix(entries, L"-com", 1), 4u);
    EXPECT_EQ(MatchOptionPrefix(entries, L"-COMMANDx", 1), 8u);
    EXPECT_EQ(MatchOptionPrefix(entries, L"-fx", 1), 2u);
    // An answer equal to the start position means no match; the next two lines hold the same for
    // an exhausted token and for an empty list.
    EXPECT_EQ(MatchOptionPrefix(entries, L"-x", 1), 1u) << "no entry shares the first character";
    EXPECT_EQ(MatchOptionPrefix(entries, L"-", 1), 1u) << "nothing left to match";
    EXPECT_EQ(MatchOptionPrefix({}, L"-c", 0), 0u);
}

}  // namespace
