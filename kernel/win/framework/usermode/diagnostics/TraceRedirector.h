#pragma once

// The trace redirector of the driver-side code: formats each traced line and sends it to the
// console, the debugger output and the log file. Log files, their splitting and retention are the
// business of the derived class (Win32TraceRedirector.h); the process has one redirector,
// GetTraceRedirector().
//
// It does nothing until configured: the level mask starts at 0 and no output is on.

#include "kernel/win/framework/usermode/CriticalSection.h"
#include "kernel/win/framework/usermode/diagnostics/TraceFormatter.h"
#include "kernel/win/framework/usermode/diagnostics/TraceRedirectorInterface.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Morvane::Kernel::UserMode::Diagnostics {

class TraceRedirector : public Shared::Diagnostics::TraceRedirector {
public:
    TraceRedirector();
    ~TraceRedirector() override;
    TraceRedirector(const TraceRedirector&) = delete;
    TraceRedirector& operator=(const TraceRedirector&) = delete;

    // Under the trace lock: format, then output.
    bool Trace(std::uint32_t level, const Shared::Diagnostics::TraceLocation* location, const wchar_t* format,
               Shared::Diagnostics::TraceArguments arguments) override;
    // A narrow line that is well-formed UTF-8 is decoded; any other is widened byte by byte.
    bool Trace(std::uint32_t level, const Shared::Diagnostics::TraceLocation* location, const char* format,
               Shared::Diagnostics::TraceArguments arguments) override;

    // Waits for a background retention run to end.
    virtual void WaitForRetention() = 0;
    // Runs log retention on the calling thread unless a background run is going.
    virtual void ApplyRetention() = 0;
    // Flushes and closes an open log file; then, when enable is set, starts a new log run.
    virtual void EnableFileOutput(bool enable) = 0;
    virtual bool IsFileOpen() const = 0;
    // While writes are suspended, lines for the file are queued; resuming writes them in order.
    virtual void SuspendWrites() = 0;
    virtual void ResumeWrites() = 0;
    // The three header lines at level 2: build, process and image; UTC time; local time.
    virtual void PrintHeader() = 0;
    virtual void WriteToFile(const std::wstring& text) = 0;
    virtual void WriteToDebugger(const std::wstring& text) = 0;

    // The level's bit is set and at least one output is on. Takes no lock.
    bool IsLevelEnabled(std::uint32_t level) const;

    // Configuration, set by the code that switches tracing on.
    void SetComponent(const std::wstring& component);
    // The component has a lock of its own, taken last and never held while taking another: the
    // log file is opened and log retention started under the file's locks, which a traced line
    // takes while it holds the trace lock, so the trace lock cannot guard the component.
    std::wstring WideComponent() const;
    // UTF-8.
    std::string Component() const;
    void SetBuildNumber(std::uint32_t build) { build_.store(build, std::memory_order_relaxed); }
    std::uint32_t BuildNumber() const { return build_.load(std::memory_order_relaxed); }
    void SetLevelMask(std::uint32_t mask) { levelMask_.store(mask, std::memory_order_relaxed); }
    std::uint32_t LevelMask() const { return levelMask_.load(std::memory_order_relaxed); }
    void SetConsoleOutput(bool on) { console_.store(on, std::memory_order_relaxed); }
    void SetDebuggerOutput(bool on) { debugger_.store(on, std::memory_order_relaxed); }
    void SetTimestamp(bool on) { timestamp_.store(on, std::memory_order_relaxed); }
    void SetLocation(bool on) { location_.store(on, std::memory_order_relaxed); }
    bool ConsoleOutputEnabled() const { return console_.load(std::memory_order_relaxed); }
    bool DebuggerOutputEnabled() const { return debugger_.load(std::memory_order_relaxed); }
    bool TimestampEnabled() const { return timestamp_.load(std::memory_order_relaxed); }
    bool LocationEnabled() const { return location_.load(std::memory_order_relaxed); }

protected:
    // Sends a formatted line to the outputs; an empty line goes nowhere. The file gets CR LF line ends.
    void OutputLine(const std::wstring& text);
    // Held while a line is formatted and output; an output that takes locks of its own takes them after it.
    CriticalSection& TraceLock() const { return traceLock_; }

private:
    mutable std::mutex componentLock_;
    std::string component_;
    TraceFormatter<char> narrowFormatter_;
    TraceFormatter<wchar_t> wideFormatter_;
    std::atomic<std::uint32_t> levelMask_{0};
    mutable CriticalSection traceLock_;
    std::atomic<bool> debugger_{false};
    std::atomic<bool> console_{false};
    std::atomic<bool> timestamp_{false};
    std::atomic<bool> location_{false};
    std::atomic<std::uint32_t> build_{0};
};

}  // namespace Morvane::Kernel::UserMode::Diagnostics
