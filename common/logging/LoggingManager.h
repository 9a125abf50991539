#pragma once

#include "common/logging/LoggingManagerInterface.h"

#include <memory>

namespace Morvane::Dravik::Logging {

// The one log manager of a process. It owns the thread on which rotated log files are
// compressed; destroying it unregisters every sink from the logging core, rotates the files of
// the sinks it was the last owner of and waits until the queued compressions have run.
class LoggingManager final : public LoggingManagerInterface {
public:
    // Makes the process UTF-8 locale the code converter of boost.filesystem paths and
    // registers the common log record attributes.
    LoggingManager();
    ~LoggingManager() override;
    LoggingManager(const LoggingManager&) = delete;
    LoggingManager& operator=(const LoggingManager&) = delete;

    LogSinkPtr AddConsoleSink() override;
    LogSinkPtr AddFileSink(const std::filesystem::path& folder, const std::filesystem::path& fileNamePattern,
        std::uint64_t rotationSize, bool compress, std::optional<std::uint64_t> maxFiles) override;
    void AddSink(LogSinkPtr sink) override;
    void RemoveSink(LogSinkPtr sink) override;
    void Flush() override;
    void SetSeverityFilter(int level) override;

    // Logs "Setting component log level to <word>" at the level's own severity.
    void ReportComponentLogLevel(int level) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Morvane::Dravik::Logging
