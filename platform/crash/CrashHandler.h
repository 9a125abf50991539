#pragma once

// The process-wide crash handler: a handler for the signals of a crash (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP, SIGSYS) that hands the fault to one filter and then lets the signal
// go on to the handler that was installed before, so the process ends the way it would have.
//
// The filter runs inside the signal handler, on the crashing thread: it may do async-signal-safe
// work only (no allocation, no locks, no stdio, no logger). Filters run one at a time; a second
// crashing thread waits until the first filter has returned. A crash inside the filter itself
// skips the filter and ends the process.
//
// Glibc reports heap corruption by abort(), so it arrives here as SIGABRT like any other abort.

#include <csignal>

#include <sys/types.h>

namespace Morvane::Platform::Crash {

struct CrashContext {
    int signal = 0;
    int signalCode = 0;                   // si_code: > 0 for a fault, <= 0 when sent (kill, abort)
    const void* faultAddress = nullptr;   // si_addr
    pid_t processId = 0;
    pid_t threadId = 0;                   // the kernel id of the crashing thread
    const void* machineContext = nullptr; // the ucontext_t of the signal, or null
};

using CrashFilter = void (*)(const CrashContext& context) noexcept;

// Keeps a filter installed for its lifetime. Only one registration is active in a process; the
// previous signal handlers come back when it is reset or destroyed.
class CrashHandlerRegistration {
public:
    CrashHandlerRegistration() = default;
    CrashHandlerRegistration(CrashHandlerRegistration&& other) noexcept;
    CrashHandlerRegistration& operator=(CrashHandlerRegistration&& other) noexcept;
    CrashHandlerRegistration(const CrashHandlerRegistration&) = delete;
    CrashHandlerRegistration& operator=(const CrashHandlerRegistration&) = delete;
    ~CrashHandlerRegistration();

    // Installs the filter. Throws std::logic_error when another registration is active and
    // std::system_error when the signal handlers cannot be installed.
    static CrashHandlerRegistration Install(CrashFilter filter);

    void Reset() noexcept;
    bool Active() const noexcept { return active_; }

private:
    bool active_ = false;
};

// Runs the installed filter as the signal handler would (for tests and for crashes that a caller
// detects itself). Does nothing when no filter is installed.
void RunCrashFilter(const CrashContext& context) noexcept;

// Takes out of `blocked` the signals that a thread blocking the others must leave deliverable for
// a crash of the process to be handled and dumped: those of a crash (a fault on a thread that
// blocks its signal ends the process at once, with no handler run) and the one that parks the
// thread while a dump is written (ThreadParking.h).
void LeaveCrashSignalsDeliverable(sigset_t& blocked) noexcept;

}  // namespace Morvane::Platform::Crash
