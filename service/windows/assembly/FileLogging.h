#pragma once

// The service's log files: the "Logs" folder of its data folder, cleaned before the file sink
// is opened, and the rotating file sink itself.
//
//   std::vector<std::wstring> removed;
//   Logging::LogSinkPtr sink = ConfigureFileLogging(logManager, removed);
//   for (const auto& path : removed) {
//       LOG_INFO << TamperedLogFileLine(path);
//   }
//
// Files are named "tervalis.YYYYMMDD-HHMMSS-ffffff.N.log" (local start time, rotation counter),
// rotated at 2 MiB and compressed to ".gz"; at most ten are kept.
//
// Stand-in: the folder's Windows path is mapped to a native one through the volume table; the
// removed entries are listed in Windows form.

#include <regex>
#include <string>
#include <vector>

#include "common/logging/LoggingManagerInterface.h"

namespace Morvane::Dravik::Tervalis {

// Whole file names of the service's log files, rotated and compressed ones included.
const std::wregex& LogFileNamePattern();

// L"C:\\ProgramData\\Morvane\\Tervalis\\Logs" under the platform's PROGRAMDATA.
std::wstring LogFolder();

// Deletes links named like log files from the log folder (their paths go to removedPaths),
// prunes the oldest log files so that nine remain, and adds a registered file sink, which it
// returns. Throws std::runtime_error("Failed to get environment variable") without PROGRAMDATA,
// std::logic_error for a data folder that is not absolute, and the file system's errors.
Logging::LogSinkPtr ConfigureFileLogging(Logging::LoggingManagerInterface& logManager,
                                         std::vector<std::wstring>& removedPaths);

// The Info line for a removed link: the path in doubled, escaped quotes, then
// " has been tampered and removed from the system.".
std::string TamperedLogFileLine(const std::wstring& path);

}  // namespace Morvane::Dravik::Tervalis
