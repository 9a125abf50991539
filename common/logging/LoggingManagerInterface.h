#pragma once

#include "common/logging/LogSink.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace Morvane::Dravik::Logging {

// Decides where the records of the process logger go: builds console and rotating file sinks,
// registers them with the logging core, flushes them and sets their severity filter.
class LoggingManagerInterface {
public:
    virtual ~LoggingManagerInterface() = default;

    // Builds a sink that writes wide lines to the standard output. Not registered yet.
    virtual LogSinkPtr AddConsoleSink() = 0;

    // Builds a sink that writes to folder/fileNamePattern (%N is the file counter), rotates
    // the file before it reaches rotationSize characters, compresses rotated files to ".gz"
    // when compress is set, and keeps at most maxFiles rotated files (no limit when empty).
    // Not registered yet. Throws when the folder cannot be made.
    virtual LogSinkPtr AddFileSink(const std::filesystem::path& folder, const std::filesystem::path& fileNamePattern,
        std::uint64_t rotationSize, bool compress, std::optional<std::uint64_t> maxFiles) = 0;

    // Adds the sink to the manager's list and registers it with the logging core.
    virtual void AddSink(LogSinkPtr sink) = 0;
    // Removes the sink's first list entry, unregisters it from the core and flushes it.
    virtual void RemoveSink(LogSinkPtr sink) = 0;
    // Flushes every sink of the list.
    virtual void Flush() = 0;
    // Lets the sinks of the list pass only records at or above the level (0 debug, 1 info,
    // 2 warning, 3 error, 4 critical; any other number passes fatal records only) and logs
    // the change.
    virtual void SetSeverityFilter(int level) = 0;
};

}  // namespace Morvane::Dravik::Logging
