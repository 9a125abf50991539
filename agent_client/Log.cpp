/*
 * Filters log lines by level, puts the level's prefix before the text and hands the result to the
 * configured callback, or to standard output without one.
 */
#include "agent_client/Log.h"

#include "agent_client/Settings.h"

#include <iostream>
#include <iterator>
#include <string>

namespace Zub {
namespace {

// Indexed by the level itself, so the order is fixed: level 0 takes the "err" prefix, level 3
// "dbg".
constexpr std::string_view LevelPrefixes[] = {
    "level=err; message=",
    "level=warn; message=",
    "level=inf; message=",
    "level=dbg; message=",
};

}  // namespace

void Log(std::int32_t level, std::string_view text) noexcept
{
    try {
        const LogSettings settings = CurrentLogSettings();
        // The last test guards the table when the configured level is above 3.
        if (level < 0 || level > settings.level || level >= static_cast<std::int32_t>(std::size(LevelPrefixes))) {
            return;
        }
        std::string line(LevelPrefixes[level]);
        line += text;
        if (settings.callback) {
            // The pointer is valid only during the call; a callback that keeps the text must copy
            // it.
            settings.callback(line.c_str(), settings.userData);
        } else {
            std::cout << line << std::endl;
        }
    } catch (...) {
        // A line that cannot be made or written is dropped: logging never fails an operation.
    }
}

}  // namespace Zub

extern "C" void zub_log(int32_t level, const char* text) noexcept
{
    Zub::Log(level, text ? std::string_view(text) : std::string_view());
}
