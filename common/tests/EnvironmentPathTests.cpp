/*
 * Checks how paths with %NAME% references turn into lists of concrete paths. A variable may hold
 * several values separated by semicolons, and each one multiplies the results, so the order of the
 * results is checked as strictly as their contents. The fixture puts the variables into the
 * process environment, and the tests then work at three levels: a whole path, a text with
 * references, and a single reference. Failures are seen as an empty list and, where expected, a
 * logged warning.
 */
#include "common/windows/EnvironmentPath.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Morvane::Dravik::Common::Windows {
namespace {

using Morvane::Testing::ScopedLogCapture;
using Texts = std::vector<std::wstring>;

class EnvironmentPathTest : public ::testing::Test {
protected:
    EnvironmentPathTest()
    {
        Set("MorvaneA", "x;y");
        Set("MorvaneB", "1;2");
        Set("MorvaneDrives", "C:\\x;D:\\y");
        Set("MorvaneSemicolon", ";");
        Set("MorvaneGaps", "a;;b");
        Set("MorvaneSlash", "C:/Data/Sub");
        Set("MorvaneEmpty", "");
        ::unsetenv("SystemRoot");
    }
    ~EnvironmentPathTest() override
    {
        for (const auto& name : names_) {
            ::unsetenv(name.c_str());
        }
    }
    void Set(const char* name, const char* value)
    {
        ::setenv(name, value, 1);
        // The destructor unsets the names listed here, so a test should add variables through Set
        // and not through setenv directly.
        names_.push_back(name);
    }
    std::vector<std::string> names_;
};

TEST_F(EnvironmentPathTest, ResolvesAndMultipliesListsInOrder)
{
    // Between path elements the later one varies fastest: C:\x\1, C:\x\2, D:\y\1. Within one
    // element it is the first reference that varies fastest: x-1, y-1, x-2. Empty list entries are
    // skipped, an unknown variable stays as written, and a trailing backslash yields a last
    // element ".". The first case relies on SystemRoot being unset, and so on its default value.
    const struct {
        const wchar_t* path;
        Texts resolved;
    } cases[] = {
        {L"%SystemRoot%\\System32", {L"C:\\Windows\\System32"}},
        {L"%MorvaneDrives%\\%MorvaneB%", {L"C:\\x\\1", L"C:\\x\\2", L"D:\\y\\1", L"D:\\y\\2"}},
        {L"C:\\%MorvaneA%-%MorvaneB%", {L"C:\\x-1", L"C:\\y-1", L"C:\\x-2", L"C:\\y-2"}},
        {L"C:\\%MorvaneGaps%", {L"C:\\a", L"C:\\b"}},
        {L"%MorvaneSlash%\\f.txt", {L"C:\\Data\\Sub\\f.txt"}},
        {L"C:\\%MorvaneUnknown%\\x", {L"C:\\%MorvaneUnknown%\\x"}},
        {L"C:\\Data\\", {L"C:\\Data\\."}},
        {L"relative\\x", {L"relative\\x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveEnvironmentPath(c.path), c.resolved) << Logging::ToUtf8(c.path);
    }
}

TEST_F(EnvironmentPathTest, AnElementWithoutValuesFailsTheWholePath)
{
    // A lone semicolon holds only empty entries, so it counts as no value, just like an empty
    // variable. The message names the whole path element, "a%MorvaneEmpty%", not only the
    // reference.
    const struct {
        const wchar_t* path;
        const char* element;
    } cases[] = {{L"C:\\%MorvaneSemicolon%\\x", "%MorvaneSemicolon%"}, {L"C:\\a%MorvaneEmpty%", "a%MorvaneEmpty%"}};
    for (const auto& c : cases) {
        ScopedLogCapture capture;
        EXPECT_TRUE(ResolveEnvironmentPath(c.path).empty());
        EXPECT_EQ(capture.SeverityOf("Failed to resolve \"" + Logging::ToUtf8(c.path) + "\" since \"" + c.element +
                                     "\" contains an invalid environment variable"),
                  Logging::Severity::Warning);
    }
    // An empty path also gives no results, but nothing is logged for it.
    ScopedLogCapture capture;
    EXPECT_TRUE(ResolveEnvironmentPath(L"").empty());
    EXPECT_TRUE(capture.Records().empty());
    // In the logged text a quote and an ampersand each get an ampersand in front, so "Q& appears
    // as &"Q&&.
    Set("Morvane\"Q&", ";");
    EXPECT_TRUE(ResolveEnvironmentPath(L"%Morvane\"Q&%").empty());
    EXPECT_TRUE(capture.Contains("Failed to resolve \"%Morvane&\"Q&&%\" since \"%Morvane&\"Q&&%\" contains an invalid environment variable"));
}

TEST_F(EnvironmentPathTest, ReferencesExpandFromTheLastOne)
{
    // The last two percent signs form the first reference. In "%MorvaneA%MorvaneB%" that is
    // %MorvaneB%, and the single sign left before MorvaneA is plain text. In "pre%MorvaneB%post%"
    // it is %post%, which is unknown and stays, so %MorvaneB% is never expanded.
    const struct {
        const wchar_t* text;
        Texts expanded;
    } cases[] = {
        {L"%MorvaneA%-%MorvaneB%", {L"x-1", L"y-1", L"x-2", L"y-2"}},
        {L"%MorvaneA%MorvaneB%", {L"%MorvaneA1", L"%MorvaneA2"}},
        {L"50%", {L"50%"}},
        {L"%%", {L"%%"}},
        {L"plain", {L"plain"}},
        {L"%MorvaneUnknown%", {L"%MorvaneUnknown%"}},
        {L"pre%MorvaneB%post", {L"pre1post", L"pre2post"}},
        {L"pre%MorvaneB%post%", {L"pre%MorvaneB%post%"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExpandEnvironmentReferences(c.text), c.expanded) << Logging::ToUtf8(c.text);
    }
    ScopedLogCapture capture;
    // An unknown variable expands to its own reference, so the result has one entry and is not
    // empty; an empty list is kept for variables without values.
    EXPECT_EQ(ExpandEnvironmentVariable(L"%MorvaneUnknown%"), Texts{L"%MorvaneUnknown%"});
    EXPECT_EQ(capture.SeverityOf("Expanded %MorvaneUnknown% to %MorvaneUnknown%"), Logging::Severity::Debug);
    EXPECT_TRUE(ExpandEnvironmentVariable(L"%MorvaneSemicolon%").empty());
    EXPECT_TRUE(IsEnvironmentVariableReference(L"%A%"));
    // Two percent signs with nothing between them still have the form of a reference; a single one
    // cannot serve as both ends.
    EXPECT_TRUE(IsEnvironmentVariableReference(L"%%"));
    EXPECT_FALSE(IsEnvironmentVariableReference(L"%"));
    EXPECT_FALSE(IsEnvironmentVariableReference(L"%A"));
}

TEST_F(EnvironmentPathTest, LongTextsExpandWithoutExhaustingTheStack)
{
    // Long enough that one nested call per character would run out of stack; the 4000 references
    // below do the same for one nested call per reference.
    const std::wstring filler(200000, L'a');
    EXPECT_EQ(ExpandEnvironmentReferences(filler + L"%MorvaneB%"), (Texts{filler + L"1", filler + L"2"}));
    EXPECT_EQ(ResolveEnvironmentPath(L"C:\\" + filler), Texts{L"C:\\" + filler});
    std::wstring references;
    for (int i = 0; i < 4000; ++i) {
        references += L"%MorvaneUnknown%";
    }
    EXPECT_EQ(ExpandEnvironmentReferences(references), Texts{references});
}

}  // namespace
}  // namespace Morvane::Dravik::Common::Windows
