/*
 * Compares the complete text that FormatError builds from a chain of records. Each record gives a
 * heading with its code and message, then its location, its own values and the module, and a bare
 * "|" line separates it from its cause. The helpers build the location and module lines from the
 * live values, because these depend on the build and on where the test stands in the file.
 */
#include "core/common/ErrorRecordKinds.h"
#include "core/common/ErrorText.h"
#include "core/common/ModuleTag.h"
#include "kernel/win/framework/usermode/text/WidenAnsi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Morvane::Common::ErrorTextTests {

using Morvane::Kernel::UserMode::WidenAnsi;

namespace {

void* FailingAllocator(std::size_t) noexcept
{
    return nullptr;
}

std::wstring Hex(std::uint64_t value)
{
    // The longest result is "0x" with 16 digits and a terminator, 19 characters, so nothing is
    // cut.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return WidenAnsi(std::string_view(text));
}

// The line, file and function lines of a record's location.
std::wstring LocationLines(const ErrorLocation& location)
{
    // The "line" entry shows the site identifier in hexadecimal; the real line number follows the
    // file name after the colon.
    return L"\n| line: " + Hex(location.siteIdentifier) + L"\n| file: " + WidenAnsi(std::string_view(location.file)) +
           L":" + std::to_wstring(location.line) + L"\n| function: " + WidenAnsi(std::string_view(location.function));
}

// Begins with a line break rather than ending with one, as the formatted text has none at its end.
const std::wstring kModuleLine = L"\n| $module: " + WidenAnsi(std::string_view(ModuleTag()));

}  // namespace

TEST(ErrorText, AnErrorWithAWindowsCauseRendersBothRecords)
{
    const ErrorLocation site = MORVANE_ERROR_LOCATION();
    Error error(site, 1, L"Failed to open the device");
    error.AddWindowsError(5);
    // The cause is located inside AddWindowsError, not in this test, so its location has to be
    // read from the record.
    const ErrorLocation attachSite = error.Next().Record()->location;

    EXPECT_EQ(FormatError(error), L"Error 0x1: Failed to open the device" + LocationLines(site) + kModuleLine +
                                      L"\n|" + L"\n| error 0xfff0: Access is denied" + LocationLines(attachSite) +
                                      L"\n| code: 0x80070005" + kModuleLine);
    // Only the end is compared, since the leading directories depend on how the build names its
    // sources.
    EXPECT_TRUE(std::string_view(attachSite.file).ends_with("core/common/Error.cpp"));
    EXPECT_STREQ(attachSite.function, "Common::Error::AddWindowsError");
}

TEST(ErrorText, RecordsRenderByTheirShape)
{
    const ErrorLocation site = MORVANE_ERROR_LOCATION();
    const std::wstring lines = LocationLines(site);
    Error windowsWithoutText(site, 1);
    windowsWithoutText.AddHResult(0x8004CAFE);
    Error ntStatus(site, 1);
    ntStatus.AddHResult(0xD0000022);
    Error oneLineFullStop(site, 1);
    oneLineFullStop.AddWindowsError(0);

    struct Case {
        const char* what;
        Error error;
        std::wstring text;
    };
    // Every line break in a message or value is followed by "| ", even a final one, so "a\nb\n"
    // leaves an otherwise blank "| " line. An empty message prints no colon, and absent values
    // print as 0x0. A narrow value is read as UTF-8, so the bytes C3 A9 become one character,
    // whereas a narrow message is widened byte by byte.
    const std::vector<Case> cases{
        {"empty", Error(), L"Success"},
        {"code zero", Error(site, 0, L"nothing"), L"Success"},
        {"plain", Error(site, 0x20), L"Error 0x20" + lines + kModuleLine},
        {"high code without sign extension", Error(site, 0x80000000), L"Error 0x80000000" + lines + kModuleLine},
        {"message lines are indented", Error(site, 1, L"a\nb\n"), L"Error 0x1: a\n| b\n| " + lines + kModuleLine},
        {"empty message", Error(site, 1, ""), L"Error 0x1" + lines + kModuleLine},
        {"HRESULT without system text",
         windowsWithoutText,
         L"Error 0x1" + lines + kModuleLine + L"\n|\n| error 0xfff0" + LocationLines(windowsWithoutText.Next().Record()->location) +
             L"\n| code: 0x8004cafe" + kModuleLine},
        {"NTSTATUS without text", ntStatus,
         L"Error 0x1" + lines + kModuleLine + L"\n|\n| error 0xfff0" + LocationLines(ntStatus.Next().Record()->location) +
             L"\n| code: 0xd0000022" + kModuleLine},
        {"success HRESULT loses its full stop", oneLineFullStop,
         L"Error 0x1" + lines + kModuleLine + L"\n|\n| error 0xfff0: The operation completed successfully" +
             LocationLines(oneLineFullStop.Next().Record()->location) + L"\n| code: 0x0" + kModuleLine},
        {"wide, narrow and integer values",
         MakeFunctionPathError(site, 2, L"m", "Open\xC3\xA9", L"C:\\x\ny"),
         L"Error 0x2: m" + lines + L"\n| function: Open\u00E9\n| path: C:\\x\n| y" + kModuleLine},
        {"absent values", MakeFunctionPathError(site, 2, nullptr, nullptr, nullptr),
         L"Error 0x2" + lines + L"\n| function: 0x0\n| path: 0x0" + kModuleLine},
        {"integer value", MakePathHintsError(site, 3, L"C:\\a", 0xFFFFFFFFFFFFFFFF),
         L"Error 0x3" + lines + L"\n| Path: C:\\a\n| Hints: 0xffffffffffffffff" + kModuleLine},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatError(c.error), c.text) << c.what;
    }
}

TEST(ErrorText, TheOutOfMemoryRecordHasNoFileOrFunctionLines)
{
    const auto previous = Detail::SetRecordAllocator(&FailingAllocator);
    const Error error(MORVANE_ERROR_LOCATION(), 1, L"lost");
    // Put back before formatting, so that only the construction of the error meets the failure.
    Detail::SetRecordAllocator(previous);
    EXPECT_EQ(FormatError(error), L"Error 0xfff2\n| line: 0x0" + kModuleLine);
}

TEST(ErrorText, EveryRecordOfALongerChainIsRendered)
{
    const ErrorLocation site = MORVANE_ERROR_LOCATION();
    Error inner(site, 2, L"inner");
    Error outer(site, 1, L"outer");
    outer.SetCause(inner);
    EXPECT_EQ(FormatError(outer), L"Error 0x1: outer" + LocationLines(site) + kModuleLine + L"\n|\n| error 0x2: inner" +
                                      LocationLines(site) + kModuleLine);
    // With false, even the first record is written in the form of a cause: a line break, "| " and
    // a lower-case "error". The 18 characters end in the middle of "outer".
    EXPECT_EQ(FormatErrorRecord(outer, false).substr(0, 18), L"\n| error 0x1: oute");
}

}  // namespace Morvane::Common::ErrorTextTests
