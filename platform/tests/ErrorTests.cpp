/*
 * Checks how errno values become Win32 error numbers, what text such a number gives, and that the
 * last error is kept per thread. The expected values stand in tables that a loop walks, and a
 * failing row prints its input. The debug-line test routes lines into a vector shared at namespace
 * scope, so it has to take its sink out again before it ends.
 */
#include "platform/errors/DebugLine.h"
#include "platform/errors/Win32Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Platform {
namespace {

TEST(Win32ErrorText, KnownAndUnknownCodes)
{
    // A code without a known text gives only the number part, with no space before it. Numbers
    // print as unsigned decimal: 0xFFFFFFFF becomes 4294967295, not -1.
    const struct {
        std::uint32_t code;
        const wchar_t* text;
    } cases[] = {
        {0, L"The operation completed successfully. (Win32 error code = 0)"},
        {2, L"The system cannot find the file specified. (Win32 error code = 2)"},
        {234, L"More data is available. (Win32 error code = 234)"},
        {1009, L"The configuration registry database is corrupt. (Win32 error code = 1009)"},
        {193, L"The file is not a valid Win32 application. (Win32 error code = 193)"},  // no placeholder left in
        {0xDEADu, L"(Win32 error code = 57005)"},
        {0x80070005u, L"(Win32 error code = 2147942405)"},
        {0xFFFFFFFFu, L"(Win32 error code = 4294967295)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Win32ErrorText(c.code), c.text) << c.code;
    }
}

TEST(Win32Error, ErrnoTable)
{
    const struct {
        int errnoValue;
        std::uint32_t code;
    } cases[] = {
        {0, Error::Success},            {ENOENT, Error::FileNotFound}, {EACCES, Error::AccessDenied},
        {EEXIST, Error::AlreadyExists}, {ENOSPC, Error::DiskFull},     {ENOTDIR, Error::PathNotFound},
        {ETIMEDOUT, Error::Timeout},    {12345, Error::GenFailure},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Win32ErrorFromErrno(c.errnoValue), c.code) << c.errnoValue;
    }
}

std::vector<std::string> debugLines;

TEST(Win32Error, AnErrnoWithNoWin32NumberLeavesADebugLineNamingIt)
{
    SetDebugSink([](std::string_view line) { debugLines.emplace_back(line); });
    // The vector outlives the test body, so lines from an earlier run in the same process would
    // otherwise be counted again.
    debugLines.clear();
    EXPECT_EQ(Win32ErrorFromErrno(ENOENT), Error::FileNotFound);
    // EHWPOISON has a name and 12345 has none, yet both fall back to GenFailure. ENOENT has a
    // number of its own and must add no line, which leaves exactly two.
    EXPECT_EQ(Win32ErrorFromErrno(EHWPOISON), Error::GenFailure);
    EXPECT_EQ(Win32ErrorFromErrno(12345), Error::GenFailure);
    SetDebugSink(nullptr);
    EXPECT_EQ(debugLines, (std::vector<std::string>{
                              "Stand-in: errno " + std::to_string(EHWPOISON) + " (EHWPOISON) has no Win32 number; reported as 31",
                              "Stand-in: errno 12345 (unknown) has no Win32 number; reported as 31",
                          }));
}

TEST(Win32Error, LastErrorBelongsToTheThread)
{
    SetLastError(5);
    // A new thread must read 0, so the start value 99 tells a real 0 from a variable nobody wrote.
    std::uint32_t seenByOther = 99;
    std::thread other([&] {
        seenByOther = GetLastError();
        SetLastErrorFromErrno(ENOENT);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(SetLastErrorFromErrno(EPIPE), Error::BrokenPipe);
    EXPECT_EQ(GetLastError(), Error::BrokenPipe);
}

}  // namespace
}  // namespace Morvane::Platform
