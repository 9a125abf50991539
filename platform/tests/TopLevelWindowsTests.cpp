/*
 * Exercises the table of top-level windows that stands in the machine root's registry. One test
 * feeds it through SetTopLevelWindows and reads it back with EnumerateTopLevelWindows; the other
 * writes the entries with the reg program, in processes of their own, and expects the same reader
 * to find them. A ScopedMachineRoot comes first in both, so that each starts from an empty table.
 */
#include "platform/windows_ui/TopLevelWindows.h"

#include "common/testing/ScopedMachineRoot.h"
#include "common/testing/RunCommand.h"

#include <gtest/gtest.h>

namespace Morvane::Platform {
namespace {

TEST(TopLevelWindowsTest, NoneUnlessFedAndFeedingReplacesTheWholeTable)
{
    const Morvane::Testing::ScopedMachineRoot root;
    EXPECT_TRUE(EnumerateTopLevelWindows().empty());

    // Process 4711 appears twice on purpose: a process may own several windows, so entries are
    // neither merged by process id nor reordered.
    ASSERT_EQ(SetTopLevelWindows({{4711, true}, {4712, false}, {4711, false}}), 0u);
    EXPECT_EQ(EnumerateTopLevelWindows(),
              (std::vector<TopLevelWindow>{{4711, true}, {4712, false}, {4711, false}}));

    ASSERT_EQ(SetTopLevelWindows({{99, true}}), 0u);
    EXPECT_EQ(EnumerateTopLevelWindows(), (std::vector<TopLevelWindow>{{99, true}}));

    // Feeding an empty list is valid and clears the table.
    ASSERT_EQ(SetTopLevelWindows({}), 0u);
    EXPECT_TRUE(EnumerateTopLevelWindows().empty());
}

// The table as an operator writes it with reg: an entry per window under any name; one without a
// process id is no window, one without "Visible" is hidden.
TEST(TopLevelWindowsTest, EntriesWrittenWithRegAreReadAsWindows)
{
    const Morvane::Testing::ScopedMachineRoot root;
    const std::string key = "HKLM\\SOFTWARE\\Morvane\\Platform\\Windows\\";
    // "miner-main" is complete and "tray" lacks Visible. "broken" has no process id, and "text"
    // has one of type REG_SZ instead of REG_DWORD, so neither of these two counts as a window.
    const std::vector<std::vector<std::string>> commands = {
        {MORVANE_REG_PROGRAM, "add", key + "miner-main", "/v", "ProcessId", "/t", "REG_DWORD", "/d", "4242", "/f"},
        {MORVANE_REG_PROGRAM, "add", key + "miner-main", "/v", "Visible", "/t", "REG_DWORD", "/d", "1", "/f"},
        {MORVANE_REG_PROGRAM, "add", key + "tray", "/v", "ProcessId", "/t", "REG_DWORD", "/d", "4243", "/f"},
        {MORVANE_REG_PROGRAM, "add", key + "broken", "/v", "Visible", "/t", "REG_DWORD", "/d", "1", "/f"},
        {MORVANE_REG_PROGRAM, "add", key + "text", "/v", "ProcessId", "/t", "REG_SZ", "/d", "4244", "/f"},
    };
    for (const auto& command : commands) {
        const auto result = Morvane::Testing::RunCommand(command);
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }
    EXPECT_EQ(EnumerateTopLevelWindows(), (std::vector<TopLevelWindow>{{4242, true}, {4243, false}}));
}

}  // namespace
}  // namespace Morvane::Platform
