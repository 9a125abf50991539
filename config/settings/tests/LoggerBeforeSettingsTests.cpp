// The logger's header before the settings document's: the logging macros must leave the
// settings' names alone whatever the order of the includes. This file compiling is most of the test.
#include "common/logging/Logger.h"
#include "config/settings/Tervalis.h"

#include <gtest/gtest.h>

namespace Cfg = Morvane::Dravik::Tervalis::Cfg;

TEST(LoggerBeforeSettings, TheLevelTextsAndTheLogMacrosLiveSideBySide)
{
    EXPECT_EQ(Cfg::FormatLogSeverityLevel(Cfg::LogSeverityLevel::Warn), "LOG_WARN");
    Cfg::LogSeverityLevel level = Cfg::LogSeverityLevel::Debug;
    EXPECT_TRUE(Cfg::ParseLogSeverityLevel("LOG_INFO", level));
    EXPECT_EQ(level, Cfg::LogSeverityLevel::Info);
    LOG_DEBUG << "level " << Cfg::FormatLogSeverityLevel(level);
}
