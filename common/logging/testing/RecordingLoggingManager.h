/*
 * Lets a test check how its subject drives a log manager without touching the logging core. Each
 * override turns its call into one line of text and passes it to RecordCall with the shared log,
 * so the lines show the order of calls, also relative to other users of the same log.
 */
#pragma once

// Test double of LoggingManagerInterface: builds no sinks (the Add calls answer null), keeps
// the last severity filter and records its calls and its destruction ("LoggingManager::Flush",
// "LoggingManager::SetSeverityFilter 2", "~LoggingManager") into an optional shared log.

#include "common/logging/LoggingManagerInterface.h"
#include "common/testing/SharedCallLog.h"

#include <memory>
#include <string>

namespace Morvane::Dravik::Logging::Testing {

class RecordingLoggingManager final : public LoggingManagerInterface {
public:
    explicit RecordingLoggingManager(std::shared_ptr<Morvane::Testing::SharedCallLog> log = nullptr)
        : log_(std::move(log))
    {
    }
    // The log is held by shared pointer, so a test that keeps its own reference can still read
    // this entry after the manager is gone.
    ~RecordingLoggingManager() override { Morvane::Testing::RecordCall(log_, "~LoggingManager"); }

    LogSinkPtr AddConsoleSink() override
    {
        Morvane::Testing::RecordCall(log_, "LoggingManager::AddConsoleSink");
        return nullptr;
    }
    LogSinkPtr AddFileSink(const std::filesystem::path& folder, const std::filesystem::path& fileNamePattern,
                           std::uint64_t, bool, std::optional<std::uint64_t>) override
    {
        // Only the joined path is recorded; the size, compression and file limit are ignored.
        Morvane::Testing::RecordCall(log_, "LoggingManager::AddFileSink " + (folder / fileNamePattern).string());
        return nullptr;
    }
    void AddSink(LogSinkPtr) override { Morvane::Testing::RecordCall(log_, "LoggingManager::AddSink"); }
    void RemoveSink(LogSinkPtr) override { Morvane::Testing::RecordCall(log_, "LoggingManager::RemoveSink"); }
    void Flush() override { Morvane::Testing::RecordCall(log_, "LoggingManager::Flush"); }
    void SetSeverityFilter(int level) override
    {
        severityFilter = level;
        Morvane::Testing::RecordCall(log_, "LoggingManager::SetSeverityFilter " + std::to_string(level));
    }

    // Stays -1, which is none of the named levels, until SetSeverityFilter is called.
    int severityFilter = -1;

private:
    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
};

}  // namespace Morvane::Dravik::Logging::Testing
