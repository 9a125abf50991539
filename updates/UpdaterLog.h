#pragma once

// Log lines of the updater templates. The templates' headers, included by many files, stay free
// of the logger's header.

#include <string_view>

namespace Morvane::Dravik::Tervalis::UpdaterLog {

void Info(std::string_view message);
void Warning(std::string_view message);
void Error(std::string_view message);

}  // namespace Morvane::Dravik::Tervalis::UpdaterLog
