#pragma once

// A child process started from a command line, waited for, and asked for its exit code.
//
//     std::uint32_t code = Kernel::UserMode::Process::Run(L"C:\\Tools\\vardeno_service.exe /install", 30000);
//
// The program is the first token of the command line and must be an absolute path (a
// Windows-form path through the drive table, or a native one); there is no search path. The
// other tokens become its argument vector, split as the C run-time splits them. The child gets
// the caller's environment and current folder and, unless asked, none of the caller's descriptors.
// Failures raise Common::Error code 1 with the Windows error attached.

#include "kernel/win/framework/usermode/HandleTraits.h"

#include <cstdint>
#include <string>

namespace Morvane::Kernel::UserMode {

class Process {
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
    // The exit code of a child that still runs.
    static constexpr std::uint32_t kStillActive = 259;

    Process() = default;
    // Closes the handle; neither waits for the child nor ends it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts the child, replacing a child held before. An empty command line raises with Windows
    // error 87 and starts nothing; a program that is not an absolute path raises with error 2. A
    // suspended child stops before its program starts until Resume.
    void Start(const std::wstring& commandLine, bool inheritHandles = false, bool startSuspended = false);
    void Resume();

    // True when the child has ended, false when the time-out passed first; kInfinite waits until
    // it ends.
    bool Wait(std::uint32_t timeoutMilliseconds);
    // The exit code, kStillActive while the child runs; a child ended by a signal gives
    // 128 plus the signal number.
    std::uint32_t GetExitCode();

    // The child's process id, 0 before a start.
    std::uint32_t Id() const { return pid_; }

    // Starts the command line and waits up to the time-out: the exit code, or 1 when the child
    // still runs (it keeps running).
    static std::uint32_t Run(const std::wstring& commandLine, std::uint32_t timeoutMilliseconds);

private:
    void Close() noexcept;
    void RequireStarted() const;

    UniqueDescriptor process_;
    std::uint32_t pid_ = 0;
};

}  // namespace Morvane::Kernel::UserMode
