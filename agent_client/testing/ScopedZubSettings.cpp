/*
 * Copies the process-wide settings when constructed, can route the library's log into a list kept
 * here, and writes the copy back when destroyed. The log callback holds this object's address, so
 * the object must stay alive and in place while it is installed. Objects that overlap must end in
 * reverse order, or the later one would put back settings pointing at an object already gone.
 */
#include "agent_client/testing/ScopedZubSettings.h"

#include <algorithm>

namespace Morvane::Testing {

ScopedZubSettings::ScopedZubSettings() : previous_(Zub::CurrentSettings()) {}

ScopedZubSettings::~ScopedZubSettings()
{
    Zub::ReplaceSettings(previous_);
}

void ScopedZubSettings::RecordLog(std::int32_t level)
{
    // Starts from the current settings, so changes made since construction survive except for the
    // three log fields.
    Zub::Settings settings = Zub::CurrentSettings();
    settings.logLevel = level;
    settings.logCallback = &ScopedZubSettings::Keep;
    settings.logUserData = this;
    Zub::ReplaceSettings(settings);
}

void ScopedZubSettings::Keep(const char* line, void* self)
{
    auto& settings = *static_cast<ScopedZubSettings*>(self);
    const std::lock_guard lock(settings.mutex_);
    settings.lines_.emplace_back(line);
}

std::vector<std::string> ScopedZubSettings::Lines() const
{
    const std::lock_guard lock(mutex_);
    return lines_;
}

bool ScopedZubSettings::HasLine(std::string_view line) const
{
    const std::lock_guard lock(mutex_);
    // Compares whole lines; part of a line does not match.
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

void ScopedZubSettings::Clear()
{
    const std::lock_guard lock(mutex_);
    lines_.clear();
}

std::string ScopedZubSettings::Text() const
{
    std::string text;
    // Lines() takes the mutex and returns a copy, so this method must not hold the lock itself.
    for (const auto& line : Lines()) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace Morvane::Testing
