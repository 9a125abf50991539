/*
 * Checks the text that a trace redirector hands to the debugger sink: the prefix its flags choose,
 * the cutting of function and file names, and the decoding of narrow strings. The first fixture
 * swaps in a sink that collects lines and feeds its own redirector with hand-built trace points.
 * The later tests use the trace statements and the process-wide redirector, so they run on a
 * fixture that resets it before and after.
 */
#include "kernel/win/framework/usermode/diagnostics/DebuggerOutput.h"

#include "core/common/tests/UnconfiguredTrace.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/framework/usermode/diagnostics/Win32TraceRedirector.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

using namespace Morvane::Kernel::UserMode::Diagnostics;

namespace {

// A redirector whose only output is the debugger, collected here.
class DebuggerLines : public ::testing::Test {
protected:
    DebuggerLines()
    {
        previous_ = SetDebuggerSink([this](const std::wstring& text) { lines.push_back(text); });
        redirector.SetComponent(L"Vardeno");
        redirector.SetLevelMask(0xF);
        redirector.SetDebuggerOutput(true);
    }
    // The sink captures this fixture, so it has to be replaced before the collected lines are
    // destroyed.
    ~DebuggerLines() override { SetDebuggerSink(previous_); }

    // The defaults are a fully qualified function and a full path, so the tests can see both cut
    // down to "Start()" and "Session.cpp".
    TracePoint Point(std::uint32_t level, const char* tag, const char* function = "Kernel::Vardeno::Dll::Session::Start",
                     int line = 42)
    {
        return TracePoint{&redirector, tag, "/src/kernel/win/vardeno/dll/Session.cpp", level, function, line};
    }

    Win32::TraceRedirector redirector;
    std::vector<std::wstring> lines;

private:
    DebuggerSink previous_;
};

}  // namespace

TEST_F(DebuggerLines, TheFlagsChooseTheLineTemplate)
{
    struct Case {
        bool timestamp;
        bool location;
        std::wstring pattern;
    };
    const std::vector<Case> cases{
        {true, true, LR"(\[\d{8}-\d{6}-\d{3}\]\[Vardeno\]\[T\]\[Start\(\),Session\.cpp,42\] Opened 7\n)"},
        {false, true, LR"(\[Vardeno\]\[T\]\[Start\(\),Session\.cpp,42\] Opened 7\n)"},
        {true, false, LR"(\[\d{8}-\d{6}-\d{3}\]\[Vardeno\]\[T\] Opened 7\n)"},
        {false, false, LR"(\[Vardeno\]\[T\] Opened 7\n)"},
    };
    for (const Case& c : cases) {
        // The sink keeps appending, so lines of the previous case would spoil the count of two.
        lines.clear();
        redirector.SetTimestamp(c.timestamp);
        redirector.SetLocation(c.location);
        // The wide and the narrow overload must both give the same line.
        Point(2, "T").Print(L"Opened %u\n", 7);
        Point(2, "T").Print("Opened %u\n", 7);
        ASSERT_EQ(lines.size(), 2u);
        for (const std::wstring& line : lines) {
            EXPECT_TRUE(std::regex_match(line, std::wregex(c.pattern))) << line;
        }
    }
}

TEST_F(DebuggerLines, NamesWithPercentSignsAreNeverConversions)
{
    redirector.SetComponent(L"Comp%s%n");
    redirector.SetLocation(true);
    // If the prefix became part of the format, %s and %n would consume arguments that were not
    // passed.
    TracePoint{&redirector, "T", "dir\\we%dird.cpp", 2, "Ns::Fun%s", 9}.Print(L"value %u\n", 5);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"[Comp%s%n][T][Fun%s(),we%dird.cpp,9] value 5\n");
}

TEST_F(DebuggerLines, NarrowLinesDecodeUtf8AndWidenOtherBytes)
{
    // C3 A9 is the UTF-8 form of U+00E9. A lone E9 followed by a newline is not valid UTF-8, so
    // that byte becomes the character of the same value.
    Point(0, "E").Print("caf\xC3\xA9\n");
    Point(0, "E").Print("byte \xE9\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], L"[Vardeno][E] caf\u00E9\n");
    EXPECT_EQ(lines[1], L"[Vardeno][E] byte \u00E9\n");
}

TEST_F(DebuggerLines, LevelsNeedTheirBitAndAnOutput)
{
    // Bits 0 and 2 are set, so levels 0 and 2 pass while 1 and 3 do not; level 40 lies beyond a
    // 32-bit mask.
    redirector.SetLevelMask(0b0101);
    EXPECT_TRUE(redirector.IsLevelEnabled(0));
    EXPECT_FALSE(redirector.IsLevelEnabled(1));
    EXPECT_TRUE(redirector.IsLevelEnabled(2));
    EXPECT_FALSE(redirector.IsLevelEnabled(3));
    EXPECT_FALSE(redirector.IsLevelEnabled(40));
    redirector.SetDebuggerOutput(false);
    EXPECT_FALSE(redirector.IsLevelEnabled(0));
    redirector.SetConsoleOutput(true);
    EXPECT_TRUE(redirector.IsLevelEnabled(0));
}

namespace {
// The statements over the process-wide redirector, unconfigured before and after each test.
class TraceStatement : public Morvane::Kernel::UserMode::Diagnostics::Testing::UnconfiguredTrace {};
}  // namespace

TEST_F(TraceStatement, ADisabledLevelFormatsNothing)
{
    int evaluated = 0;
    auto argument = [&evaluated] { return ++evaluated; };
    // An output is on while the mask is still 0 from the reset, so only the level can stop the
    // statement.
    GetTraceRedirector().SetDebuggerOutput(true);
    VARDENO_TRACE_E(L"never %u\n", argument());
    EXPECT_EQ(evaluated, 0);
}

TEST_F(TraceStatement, StatementsNameTheirFunctionFileAndLine)
{
    std::vector<std::wstring> lines;
    const auto previous = SetDebuggerSink([&lines](const std::wstring& text) { lines.push_back(text); });
    TraceRedirector& redirector = GetTraceRedirector();
    redirector.SetComponent(L"VardenoService");
    redirector.SetLevelMask(0b1000);
    redirector.SetDebuggerOutput(true);
    redirector.SetLocation(true);

    // The expected numbers count from here: the two statements below must stay on the next two
    // lines, with nothing inserted between.
    const int line = __LINE__ + 1;
    VARDENO_TRACE_V(L"wide %s\n", L"text");
    VARDENO_TRACE_AS("KUserMan::Init", 3, "V", "narrow %s\n", "text");
    VARDENO_TRACE_T(L"trace level is off\n");

    // Restored before the assertion, because a failed ASSERT returns at once and would leave a
    // sink that refers to a destroyed vector.
    SetDebuggerSink(previous);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], L"[VardenoService][V][TestBody(),TraceLineTests.cpp," + std::to_wstring(line) + L"] wide text\n");
    EXPECT_EQ(lines[1], L"[VardenoService][V][Init(),TraceLineTests.cpp," + std::to_wstring(line + 1) + L"] narrow text\n");
}
