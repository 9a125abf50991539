#pragma once

// Test helper: collects every record of the process logger while it lives.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Testing {

struct CapturedRecord {
    int severity = -1;
    std::string message;
};

class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<CapturedRecord> Records() const;
    std::vector<std::string> Messages() const;
    // True when some record's message equals the text exactly.
    bool Contains(std::string_view message) const;
    // True when some record's message contains the text.
    bool ContainsSubstring(std::string_view text) const;
    // The severity of the first record with exactly this message, or -1.
    int SeverityOf(std::string_view message) const;
    void Clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Morvane::Testing
