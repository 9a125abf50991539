/*
 * Presents the process environment the Windows way: names ignore case, and built-in defaults such
 * as C:\Windows answer for variables that are not set. A real variable, whatever its spelling,
 * hides the default of that name, and string expansion and known folders are tested against the
 * same variables. The tests change the real environment, so the fixture notes the names and unsets
 * them at the end. A separate test covers deriving a NetBIOS name from a host name.
 */
#include "platform/environment/Environment.h"
#include "platform/environment/KnownFolder.h"

#include "platform/text/TextConversion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Platform::Environment {
namespace {

// Sets real variables for one test and removes them afterwards.
class EnvironmentTest : public ::testing::Test {
protected:
    void Set(const char* name, const char* value)
    {
        ::setenv(name, value, 1);
        names_.push_back(name);
    }
    ~EnvironmentTest() override
    {
        for (const auto& name : names_) {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::string> names_;
};

TEST_F(EnvironmentTest, NamesAreCaseInsensitiveAndDefaultsFillTheGaps)
{
    ::unsetenv("SystemRoot");
    ::unsetenv("ProgramData");
    // Both names were unset above, so these answers come from the defaults.
    EXPECT_EQ(GetVariable(L"SYSTEMROOT"), L"C:\\Windows");
    EXPECT_EQ(GetVariable(L"programdata"), L"C:\\ProgramData");
    EXPECT_EQ(GetVariable(L"SystemDrive"), L"C:");
    Set("MorvaneMixedCase", "real");
    EXPECT_EQ(GetVariable(L"MORVANEMIXEDCASE"), L"real");
    Set("PROGRAMDATA", "/override");
    EXPECT_EQ(GetVariable(L"ProgramData"), L"/override");
    EXPECT_EQ(GetVariable(L"MorvaneNotSetAnywhere"), std::nullopt);
    EXPECT_EQ(GetVariable(L""), std::nullopt);

    bool listed = false;
    // The list holds one entry for the name, under the spelling of the real variable.
    for (const auto& [name, value] : Variables()) {
        listed = listed || (name == L"PROGRAMDATA" && value == L"/override");
        EXPECT_FALSE(name == L"ProgramData") << "a default shadowed by a real variable is not listed";
    }
    EXPECT_TRUE(listed);
}

TEST_F(EnvironmentTest, SetVariableReplacesEverySpelling)
{
    Set("MORVANE_SPELLING", "upper");
    // SetVariable creates this spelling, not Set, so it is noted by hand for removal.
    names_.push_back("morvane_spelling");
    ASSERT_TRUE(SetVariable(L"morvane_spelling", std::wstring_view(L"lower")));
    // The system's own environment is case-sensitive and would keep both spellings side by side,
    // so the old one has to be removed.
    EXPECT_EQ(std::getenv("MORVANE_SPELLING"), nullptr);
    EXPECT_EQ(GetVariable(L"Morvane_Spelling"), L"lower");
    ASSERT_TRUE(SetVariable(L"MORVANE_SPELLING", std::nullopt));
    EXPECT_EQ(GetVariable(L"morvane_spelling"), std::nullopt);
    // An equals sign ends the name in an environment entry, so a name cannot contain one.
    EXPECT_FALSE(SetVariable(L"a=b", std::wstring_view(L"x")));
}

TEST_F(EnvironmentTest, ExpandsLikeExpandEnvironmentStrings)
{
    Set("MorvaneA", "x;y");
    Set("MorvaneB", "B");
    Set("MorvaneEmpty", "");
    // An unknown name stays as written, and its closing percent sign may open the next reference:
    // in %MorvaneUnknown%MorvaneB% the first part is kept and %MorvaneB% becomes B, giving
    // %MorvaneUnknownB. A variable that is set but empty expands to nothing.
    const struct {
        const wchar_t* text;
        const wchar_t* expanded;
    } cases[] = {
        {L"%SystemRoot%\\System32", L"C:\\Windows\\System32"},
        {L"%systemroot%", L"C:\\Windows"},
        {L"%MorvaneA%-%MorvaneB%", L"x;y-B"},
        {L"%MorvaneUnknown%\\x", L"%MorvaneUnknown%\\x"},
        {L"%MorvaneUnknown%MorvaneB%", L"%MorvaneUnknownB"},
        {L"50%", L"50%"},
        {L"%%", L"%%"},
        {L"%", L"%"},
        {L"a%MorvaneEmpty%b", L"ab"},
        {L"no references", L"no references"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExpandStrings(c.text), c.expanded) << Text::WideToUtf8(c.text);
    }
    // The result counts the terminating null, so B needs 2. A buffer of 1 gets the same answer and
    // is left untouched, as the question mark shows.
    EXPECT_EQ(ExpandStrings(L"%MorvaneB%", nullptr, 0), 2u);
    wchar_t small[1] = {L'?'};
    EXPECT_EQ(ExpandStrings(L"%MorvaneB%", small, 1), 2u);
    EXPECT_EQ(small[0], L'?');
    wchar_t buffer[2] = {};
    EXPECT_EQ(ExpandStrings(L"%MorvaneB%", buffer, 2), 2u);
    EXPECT_EQ(std::wstring(buffer), L"B");
}

TEST_F(EnvironmentTest, KnownFoldersComeFromTheirVariablesAndAnUnknownIdFails)
{
    ::unsetenv("ProgramFiles(x86)");
    EXPECT_EQ(GetKnownFolderPath(KnownFolder::ProgramFilesX86), L"C:\\Program Files (x86)");
    EXPECT_EQ(GetKnownFolderPath(KnownFolder::ProgramFiles), GetVariable(L"ProgramFiles"));
    EXPECT_EQ(GetKnownFolderPath(KnownFolder::Windows), GetVariable(L"SystemRoot"));
    Set("LOCALAPPDATA", "D:\\Users\\x\\AppData\\Local");
    EXPECT_EQ(GetKnownFolderPath(KnownFolder::LocalAppData), L"D:\\Users\\x\\AppData\\Local");
    // A variable set to an empty value still hides its default, so the folder has no path.
    Set("SystemRoot", "");
    EXPECT_EQ(GetKnownFolderPath(KnownFolder::Windows), std::nullopt);
    EXPECT_EQ(GetKnownFolderPath(0x0005), std::nullopt) << "My Documents is not one of ours";
}

}  // namespace
}  // namespace Morvane::Platform::Environment

TEST(NetBiosName, IsTheHostsFirstLabelInUpperCaseAtMost15Characters)
{
    using Morvane::Platform::Environment::NetBiosNameOfHost;
    // The name is cut at the first dot, then to 15 characters: averyveryverylonghostname keeps
    // averyveryverylo. A host that starts with a dot has an empty first label and gives an empty
    // name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"build-01.lab.example", "BUILD-01"},
        {"workstation", "WORKSTATION"},
        {"averyveryverylonghostname", "AVERYVERYVERYLO"},
        {"averyveryverylonghostname.lab", "AVERYVERYVERYLO"},
        {"MiXeD.Case", "MIXED"},
        {"", ""},
        {".lab", ""},
    };
    for (const auto& [host, name] : cases) {
        EXPECT_EQ(NetBiosNameOfHost(host), name) << host;
    }
    // The real host name differs between machines, so just its length and the absence of a dot are
    // checked.
    const std::string computer = Morvane::Platform::Environment::ComputerNetBiosName();
    EXPECT_LE(computer.size(), 15u);
    EXPECT_EQ(computer.find('.'), std::string::npos);
}
