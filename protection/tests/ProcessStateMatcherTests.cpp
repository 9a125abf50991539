// The matchers of process-state conditions: whole image paths, letter case ignored, characters
// beyond the Basic Multilingual Plane kept, and nothing made of a matcher that cannot be one.

#include "common/testing/LogCapture.h"
#include "protection/conditions/ProcessStateMatcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using Morvane::Dravik::Tervalis::Protection::ProcessStateMatcher;

// Builds matchers from UTF-8 expressions and checks them against wide image paths, then feeds in
// text no matcher can be made of and reads the refusal from the captured log.
TEST(ProcessStateMatcher, MatchesWholeImagePathsIgnoringLetterCase)
{
    struct Case {
        const char* matcher;
        const wchar_t* imagePath;
        bool matches;
    };
    // Four backslashes here reach the expression as two, which match one separator. The second row
    // fails on the leftover ".bak", the third because nothing covers the directory, and in the
    // last a single "." must take the whole emoji.
    const Case cases[] = {
        {".*\\\\notepad\\.exe", L"C:\\Windows\\NOTEPAD.EXE", true},
        {".*\\\\notepad\\.exe", L"C:\\Windows\\notepad.exe.bak", false},
        {"notepad\\.exe", L"C:\\Windows\\notepad.exe", false},
        {".*\\\\\xF0\x9F\x98\x80\\.exe", L"C:\\Apps\\\U0001F600.exe", true},
        {".*\\\\.\\.exe", L"C:\\Apps\\\U0001F600.exe", true},
    };
    for (const Case& item : cases) {
        const auto matcher = ProcessStateMatcher::Make(item.matcher);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(matcher) << item.matcher;
        EXPECT_EQ(matcher->Matches(item.imagePath), item.matches) << item.matcher;
    }
}

TEST(ProcessStateMatcher, AMatcherThatIsNotUtf8OrNotAnExpressionIsRefusedWithAnError)
{
    Morvane::Testing::ScopedLogCapture log;
    // An overlong encoding of "/", which UTF-8 forbids; the log shows both bytes as one U+FFFD.
    EXPECT_FALSE(ProcessStateMatcher::Make("\xC0\xAF"));
    EXPECT_TRUE(log.Contains("Ignoring process state condition \"\xEF\xBF\xBD\": its matcher is not well-formed UTF-8"));
    // The unclosed "([" makes this invalid; the newline is there to test escaping.
    EXPECT_FALSE(ProcessStateMatcher::Make("a\nb(["));
    EXPECT_TRUE(log.ContainsSubstring("Ignoring process state condition \"a\\nb([\": its matcher is not a valid "
                                      "regular expression ("))
        << "control characters escaped";
}
