#pragma once

// Log lines of the updater templates. The templates' headers stay free of the logging macros,
// whose names (LOG_INFO, LOG_ERROR, ...) clash with enumerators of the settings documents.

#include <string_view>

namespace Morvane::Dravik::Tervalis::UpdaterLog {

void Info(std::string_view message);
void Warning(std::string_view message);
void Error(std::string_view message);

}  // namespace Morvane::Dravik::Tervalis::UpdaterLog
