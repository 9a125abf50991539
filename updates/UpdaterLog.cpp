/*
 * Passes each message to the logger macro of the matching level, one log line per call.
 */
#include "updates/UpdaterLog.h"

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::UpdaterLog {

void Info(std::string_view message) { LOG_INFO << message; }
void Warning(std::string_view message) { LOG_WARNING << message; }
void Error(std::string_view message) { LOG_ERROR << message; }

}  // namespace Morvane::Dravik::Tervalis::UpdaterLog
