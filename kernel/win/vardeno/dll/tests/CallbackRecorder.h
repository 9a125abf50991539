#pragma once

// Test support: a session parameter block whose every callback records its call (texts, numbers
// and ranges in argument order) and answers through its out-parameters as the test says, and a
// capture of the library's trace lines.

#include "kernel/win/framework/usermode/diagnostics/DebuggerOutput.h"
#include "contracts/vardeno/VardenoDriverApi.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Morvane::Kernel::Vardeno::Dll::Testing {

struct RecordedRange {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    bool hasData = false;
    std::string bytes;  // the first size bytes, when it has data

    bool operator==(const RecordedRange&) const = default;
};

struct RecordedCall {
    std::string callback;  // the field name, e.g. "onFileWrite"
    std::vector<std::u16string> texts;
    std::vector<std::uint64_t> numbers;
    std::vector<RecordedRange> ranges;

    bool operator==(const RecordedCall&) const = default;
};

void PrintTo(const RecordedCall& call, std::ostream* out);

// What the callbacks leave in their out-parameters; unset leaves them as given.
struct CallbackAnswers {
    std::optional<std::uint32_t> decision;
    std::optional<std::uint32_t> access;  // granted access, or the file access
    std::optional<std::uint16_t> anomaly;
};

// One recorder is active at a time; the callbacks of its Parameters() report to it.
class CallbackRecorder {
public:
    CallbackRecorder();
    ~CallbackRecorder();
    CallbackRecorder(const CallbackRecorder&) = delete;
    CallbackRecorder& operator=(const CallbackRecorder&) = delete;

    // Every callback set, storage fields zero.
    static VardenoSessionParameters Parameters();
    static CallbackRecorder& Active();

    void Record(RecordedCall call);
    std::vector<RecordedCall> Calls() const;
    std::size_t CallCount() const;
    // Waits until at least count calls have been recorded (false when the wait runs out).
    bool WaitForCalls(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) const;
    void Clear();

    CallbackAnswers answers;
    // Runs inside every callback before it records (set before the session starts).
    std::function<void()> inside;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable recorded_;
    std::vector<RecordedCall> calls_;
};

// Collects the process's trace lines at every level while it lives.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::wstring> Lines() const;
    // Lines holding the text, at the level tag ("E", "W", "T", "V") when one is given.
    std::size_t Count(std::wstring_view text, std::wstring_view tag = {}) const;
    // Waits until a line holds the text.
    bool WaitFor(std::wstring_view text, std::chrono::seconds limit = std::chrono::seconds(60)) const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable added_;
    std::vector<std::wstring> lines_;
    UserMode::Diagnostics::DebuggerSink previous_;
    std::uint32_t previousMask_ = 0;
    bool previousDebugger_ = false;
};

}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
