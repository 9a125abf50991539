#pragma once

// A log manager that forwards every call to another one, which it does not own. A program keeps
// its one log manager for its whole life and hands components that take ownership of "the" log
// manager a reference of this kind, so that the sinks stay registered until the program ends,
// whatever component is destroyed first:
//
//   Logging::LoggingManager logManager;    // lives until main returns
//   Service service(..., std::make_unique<Logging::LoggingManagerReference>(logManager), ...);
//
// The referenced manager must outlive the reference. Any thread, as the referenced manager.

#include "common/logging/LoggingManagerInterface.h"

namespace Morvane::Dravik::Logging {

class LoggingManagerReference final : public LoggingManagerInterface {
public:
    explicit LoggingManagerReference(LoggingManagerInterface& manager) : manager_(manager) {}

    LogSinkPtr AddConsoleSink() override { return manager_.AddConsoleSink(); }
    LogSinkPtr AddFileSink(const std::filesystem::path& folder, const std::filesystem::path& fileNamePattern,
                           std::uint64_t rotationSize, bool compress, std::optional<std::uint64_t> maxFiles) override
    {
        return manager_.AddFileSink(folder, fileNamePattern, rotationSize, compress, maxFiles);
    }
    void AddSink(LogSinkPtr sink) override { manager_.AddSink(std::move(sink)); }
    void RemoveSink(LogSinkPtr sink) override { manager_.RemoveSink(std::move(sink)); }
    void Flush() override { manager_.Flush(); }
    void SetSeverityFilter(int level) override { manager_.SetSeverityFilter(level); }

private:
    LoggingManagerInterface& manager_;
};

}  // namespace Morvane::Dravik::Logging
