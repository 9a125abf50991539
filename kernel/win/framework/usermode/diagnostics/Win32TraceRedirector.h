#pragma once

// The trace redirector over files and threads: log files in the component's log folder, UTF-16
// little-endian with a byte-order mark and CR LF line ends, named
// <component>-YYYYMMDD-HHMMSS-mmm.<index>.log after the UTC start of the run, split once the
// bytes written exceed "LogSplitThresholdInMb", with log retention after each split.

#include "kernel/win/framework/usermode/HandleTraits.h"
#include "kernel/win/framework/usermode/diagnostics/TraceRedirector.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace Win32 {

class TraceRedirector final : public Diagnostics::TraceRedirector {
public:
    TraceRedirector() = default;
    // Flushes and closes the log file and waits for a retention run.
    ~TraceRedirector() override;

    void WaitForRetention() override;
    void ApplyRetention() override;
    void EnableFileOutput(bool enable) override;
    bool IsFileOpen() const override;
    void SuspendWrites() override;
    void ResumeWrites() override;
    void PrintHeader() override;
    void WriteToFile(const std::wstring& text) override;
    void WriteToDebugger(const std::wstring& text) override;

    // The path of the log file being written; empty when none is open.
    std::wstring CurrentFilePath() const;

private:
    void OpenFile();
    void FlushQueue();
    void SplitFile();
    void StartRetention(bool synchronous);

    mutable CriticalSection stateLock_;
    std::uint32_t holdCount_ = 0;
    std::deque<std::wstring> queue_;
    UniqueDescriptor file_;
    // Mirrors whether a log run is going, for readers that take no lock.
    std::atomic<bool> fileOpen_{false};
    std::wstring filePath_;

    std::mutex retentionLock_;
    std::thread retentionThread_;
    std::atomic<bool> retentionRunning_{false};

    std::wstring fileNameTemplate_;
    std::uint64_t splitThreshold_ = 0;
    std::uint32_t fileIndex_ = 0;
    std::uint64_t byteCount_ = 0;
};

}  // namespace Win32

// The process-wide redirector, made on first use and destroyed at process exit.
TraceRedirector& GetTraceRedirector();

}  // namespace Morvane::Kernel::UserMode::Diagnostics
