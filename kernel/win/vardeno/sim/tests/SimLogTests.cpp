/*
 * Logs one warning full of control characters and reads the file back, expecting a single line
 * with those characters spelled out.
 */
#include "common/testing/TempDir.h"
#include "kernel/win/vardeno/sim/SimLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using Morvane::Platform::DriverSim::SimLog;

TEST(SimLog, ControlCharactersAreEscapedSoEachMessageIsOneLine)
{
    Morvane::Testing::TempDir folder;
    const auto file = folder.Path() / "sim.log";
    {
        SimLog log(file, false);
        // The bytes C2 85 and E2 80 A8 are UTF-8 for U+0085 and U+2028, which also break lines; é
        // must pass unchanged.
        log.Warning("Scenario a\n2026-01-01 00:00:00.000 [error] forged\r\t\x01\x7f \xC2\x85 \xE2\x80\xA8 caf\xC3\xA9");
    }
    std::ifstream in(file);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(R"( [warning] Scenario a\n2026-01-01 00:00:00.000 [error] forged\r\t\x01\x7F \u0085 \u2028 café)"),
              std::string::npos)
        << text;
}

}  // namespace
