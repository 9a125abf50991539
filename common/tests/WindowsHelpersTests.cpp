/*
 * Checks helpers that reproduce Windows behaviour: error texts, shell-style path masks, quoting
 * for logs, file-system redirection and system folders. Most are plain input and output tables,
 * with log captures where a warning or silence is part of the result. The folder and variable
 * tests change the process environment through setenv, so they clear or set what they depend on
 * first and remove their own variables afterwards.
 */
#include "common/windows/EnvironmentVariable.h"
#include "common/windows/ErrorText.h"
#include "common/windows/PathMask.h"
#include "common/windows/QuotedUtf8.h"
#include "common/windows/SystemDirectory.h"
#include "common/windows/SystemRootFolder.h"
#include "common/windows/Wow64Redirection.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Morvane::Dravik::Common::Windows {
namespace {

using Morvane::Testing::ScopedLogCapture;

TEST(GetWin32ErrorText, TextAndCode)
{
    // A code with no known text gives just the parenthesised part, without a leading space. The
    // code is printed unsigned, so 0x80000000 appears as 2147483648 and not as a negative number.
    const struct {
        std::uint32_t code;
        const wchar_t* text;
    } cases[] = {
        {0, L"The operation completed successfully. (Win32 error code = 0)"},
        {5, L"Access is denied. (Win32 error code = 5)"},
        {234, L"More data is available. (Win32 error code = 234)"},
        {1063, L"The service process could not connect to the service controller. (Win32 error code = 1063)"},
        {99999, L"(Win32 error code = 99999)"},
        {0x80000000u, L"(Win32 error code = 2147483648)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetWin32ErrorText(c.code), c.text) << c.code;
    }
}

TEST(PathMatchesMask, ShellWildcards)
{
    // A mask is a list separated by semicolons, and a space after a semicolon is ignored. Both
    // wildcards also match backslashes, so "C:\Data\*" reaches into subfolders. "*.*" accepts a
    // name without a dot, and an empty mask or one of bare semicolons matches nothing, while "*"
    // matches even an empty path. In "*a*b*c" the last star takes "xxb", because the mask has to
    // use up the whole path.
    const struct {
        const wchar_t* mask;
        const wchar_t* path;
        bool matches;
    } cases[] = {
        {L"*.docx", L"C:\\Data\\Report.DOCX", true},
        {L"*.DOCX", L"c:\\data\\report.docx", true},
        {L"*.doc;*.xls", L"C:\\a.doc", true},
        {L"*.doc;*.xls", L"C:\\a.xls", true},
        {L"*.doc;*.xls", L"C:\\a.ppt", false},
        {L"*.doc; *.xls", L"C:\\a.xls", true},
        {L"?.txt", L"a.txt", true},
        {L"?.txt", L"ab.txt", false},
        {L"C:\\Data\\*", L"C:\\Data\\sub\\deep.txt", true},
        {L"C:\\Data\\*.txt", L"C:\\Other\\x.txt", false},
        {L"*\\Windows\\*", L"C:\\Windows\\System32\\x.dll", true},
        {L"C:\\?\\x", L"C:\\\\\\x", true},
        {L"*.doc", L"C:\\a.docx", false},
        {L"*a*b*c", L"xaxxbxxbc", true},
        {L"*.*", L"noextension", true},
        {L"", L"anything", false},
        {L";;", L"anything", false},
        {L"*", L"", true},
        {L"Ü*.txt", L"ü-file.TXT", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathMatchesMask(c.mask, c.path), c.matches) << Logging::ToUtf8(c.mask) << " ~ " << Logging::ToUtf8(c.path);
    }
}

TEST(PathMatchesMask, LongPathsWarnAndStillMatch)
{
    // 3 + 252 + 4 = 259 characters, the longest length that gives no warning.
    const std::wstring warning259 = L"C:\\" + std::wstring(252, L'a') + L".txt";
    ASSERT_EQ(warning259.size(), 259u);
    ScopedLogCapture capture;
    EXPECT_TRUE(PathMatchesMask(L"*.txt", warning259));
    EXPECT_TRUE(capture.Records().empty());
    // Swaps the 3-character prefix for a 4-character one, which gives 260. The mask must still
    // match; the length only adds a warning.
    EXPECT_TRUE(PathMatchesMask(L"*.txt", L"C:\\a" + warning259.substr(3)));  // 260 characters
    const std::string sentence = "Trying to a match a path whose length is 260 which is greater than or equal to MAX_PATH = 260";
    EXPECT_EQ(capture.SeverityOf(sentence), Logging::Severity::Warning);
    // The capture spans both calls, so a single record also confirms that the 259-character path
    // stayed silent.
    EXPECT_EQ(capture.Records().size(), 1u);
}

TEST(WriteQuotedUtf8, QuotesAndEscapesControlCharacters)
{
    // The two outputs differ only in the ampersand: the log form puts one before each quote and
    // each ampersand, so R&D becomes R&&D. Both escape control characters and Unicode line
    // separators, which keeps a file name with a newline from starting a log line of its own.
    // Literals are split after \x9f because the following e would be read as a hex digit.
    const struct {
        std::wstring text;
        const char* written;
        const char* forLog;
    } cases[] = {
        {L"", "\"\"", "\"\""},
        {L"C:\\a \"b\".txt", "\"C:\\a \"b\".txt\"", "\"C:\\a &\"b&\".txt\""},
        {L"R&D", "\"R&D\"", "\"R&&D\""},
        {L"Grüße", "\"Gr\xc3\xbc\xc3\x9f" "e\"", "\"Gr\xc3\xbc\xc3\x9f" "e\""},
        {L"evil\n2024-01-01 [error]: forged", "\"evil\\n2024-01-01 [error]: forged\"", "\"evil\\n2024-01-01 [error]: forged\""},
        {L"a\rb\tc\x01\x7f", "\"a\\rb\\tc\\x01\\x7F\"", "\"a\\rb\\tc\\x01\\x7F\""},
        {L"line\u2028sep\u0085", "\"line\\u2028sep\\u0085\"", "\"line\\u2028sep\\u0085\""},
    };
    for (const auto& c : cases) {
        std::ostringstream stream;
        // Compares addresses to show that the caller's own stream is returned, which allows
        // chaining.
        EXPECT_EQ(&WriteQuotedUtf8(stream, c.text), &stream);
        EXPECT_EQ(stream.str(), c.written);
        EXPECT_EQ(QuotedForLog(c.text), c.forLog);
    }
}

TEST(Wow64Redirection, A64BitProcessHasNothingToSwitch)
{
    ScopedLogCapture capture;
    EXPECT_FALSE(IsCurrentProcessWow64());
    // Starts out non-null so that the null check below proves that the disabling call wrote to the
    // slot.
    void* slot = &capture;
    DisableWow64Redirection(&slot);
    EXPECT_EQ(slot, nullptr);
    RevertWow64Redirection(&slot);
    { Wow64RedirectionOff off; }
    // Covers the free functions and the scope object above: with nothing to switch, none of them
    // may log.
    EXPECT_TRUE(capture.Records().empty());
}

}  // namespace
}  // namespace Morvane::Dravik::Common::Windows

TEST(GetEnvironmentVariableString, AnUnsetOrEmptyVariableThrows)
{
    using Morvane::Dravik::Common::Windows::GetEnvironmentVariableString;
    ::setenv("TERVALIS_TEST_VARIABLE", "C:\\Data", 1);
    ::setenv("TERVALIS_TEST_EMPTY", "", 1);
    // The variable was set in upper case and is found in lower case, so the lookup ignores case
    // even though the underlying environment does not.
    EXPECT_EQ(GetEnvironmentVariableString(L"tervalis_test_variable"), L"C:\\Data");
    EXPECT_EQ(GetEnvironmentVariableString(L"SystemRoot"), L"C:\\Windows") << "a default counts";
    // A variable that is set but empty is reported just like a missing one, with the same message.
    for (const wchar_t* name : {L"TERVALIS_TEST_EMPTY", L"TERVALIS_TEST_UNSET"}) {
        try {
            GetEnvironmentVariableString(name);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to get environment variable");
        }
    }
    ::unsetenv("TERVALIS_TEST_VARIABLE");
    ::unsetenv("TERVALIS_TEST_EMPTY");
}

TEST(GetSystemRootFolder, IsTheSystemRootVariableOrTheDefaultWindowsFolder)
{
    using Morvane::Dravik::Common::Windows::GetSystemRootFolder;
    ::unsetenv("SystemRoot");
    ::unsetenv("SYSTEMROOT");
    // Both spellings are removed first because they are separate variables in this environment,
    // and either one would hide the default.
    EXPECT_EQ(GetSystemRootFolder(), L"C:\\Windows") << "the default";
    ::setenv("SYSTEMROOT", "D:\\WinNT", 1);
    EXPECT_EQ(GetSystemRootFolder(), L"D:\\WinNT") << "names compare without letter case";
    ::setenv("SYSTEMROOT", "", 1);
    // An empty value falls back to the default here, whereas the system directory lookup below
    // throws for it.
    EXPECT_EQ(GetSystemRootFolder(), L"C:\\Windows") << "an empty value";
    ::unsetenv("SYSTEMROOT");
}

// An unset root still yields a path through the default folder, but a root that is set and empty
// is an error. Falling back to a relative "\System32" would point at whatever drive is current.
TEST(GetSystemDirectoryPath, IsSystem32BelowTheSystemRootAndFailsWithoutAnAbsoluteRoot)
{
    using Morvane::Dravik::Common::Windows::GetSystemDirectoryPath;
    ::unsetenv("SystemRoot");
    ::unsetenv("SYSTEMROOT");
    EXPECT_EQ(GetSystemDirectoryPath(), L"C:\\Windows\\System32") << "the default";
    ::setenv("SystemRoot", "D:\\WinNT", 1);
    EXPECT_EQ(GetSystemDirectoryPath(), L"D:\\WinNT\\System32");
    ::setenv("SystemRoot", "", 1);
    try {
        GetSystemDirectoryPath();
        ADD_FAILURE() << "an empty SystemRoot gave a system directory";
    } catch (const std::runtime_error& error) {
        // The exact text matters, as it differs from the message for a missing environment
        // variable.
        EXPECT_STREQ(error.what(), "Failed to get system directory");
    }
    ::unsetenv("SystemRoot");
}
