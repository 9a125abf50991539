#pragma once

// Test helper: keeps the library's process-wide settings and puts them back when it ends, so that
// a test may change any of them (even remove the log callback, which no entry can do).
//
//   ScopedZubSettings settings;
//   settings.RecordLog(ZUB_LOG_DBG);               // library lines up to "dbg" are kept here
//   zub_set_ssl_verify_peer(false);
//   EXPECT_TRUE(settings.HasLine("level=warn; message=ssl peer verification is turned off"));

#include "agent_client/Settings.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Testing {

class ScopedZubSettings {
public:
    ScopedZubSettings();
    ~ScopedZubSettings();
    ScopedZubSettings(const ScopedZubSettings&) = delete;
    ScopedZubSettings& operator=(const ScopedZubSettings&) = delete;

    // Sets the log level and a callback that keeps every line (from any thread).
    void RecordLog(std::int32_t level = 3);

    std::vector<std::string> Lines() const;
    bool HasLine(std::string_view line) const;
    // The kept lines joined by line breaks.
    std::string Text() const;
    void Clear();

private:
    static void Keep(const char* line, void* self);

    Zub::Settings previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace Morvane::Testing
