#include "platform/crash/CrashHandler.h"

#include "platform/crash/ThreadParking.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace Morvane::Platform::Crash {

namespace {

constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr std::size_t signalCount = std::size(crashSignals);

std::mutex installMutex;              // install and reset; never taken in the signal handler
bool installed = false;               // guarded by installMutex
struct sigaction previousActions[signalCount];
std::atomic<CrashFilter> activeFilter{nullptr};
std::atomic<pid_t> filterOwner{0};    // the thread whose filter runs now, 0 when none

// Room for the handler when the crash is a stack overflow of the installing thread.
alignas(16) unsigned char alternateStack[64 * 1024];

pid_t CurrentThreadId() noexcept
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

int IndexOf(int signal) noexcept
{
    for (std::size_t i = 0; i < signalCount; ++i) {
        if (crashSignals[i] == signal) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Takes the filter lock; false when the calling thread already holds it (it crashed in its filter).
bool LockFilter(pid_t self) noexcept
{
    for (;;) {
        pid_t expected = 0;
        if (filterOwner.compare_exchange_strong(expected, self)) {
            return true;
        }
        if (expected == self) {
            return false;
        }
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

void RunFilterLocked(const CrashContext& context) noexcept
{
    if (!LockFilter(context.threadId)) {
        return;
    }
    if (CrashFilter filter = activeFilter.load()) {
        filter(context);
    }
    filterOwner.store(0);
}

// Puts the previous handler back and lets the signal reach it: a fault happens again when the
// handler returns and the instruction runs once more; a sent signal (kill, abort) or a trap,
// which does not repeat, is raised again and arrives as soon as the handler returns.
void PassOn(int signal, const siginfo_t* info) noexcept
{
    const int index = IndexOf(signal);
    if (index >= 0) {
        ::sigaction(signal, &previousActions[index], nullptr);
    } else {
        ::signal(signal, SIG_DFL);
    }
    if (info == nullptr || info->si_code <= 0 || signal == SIGTRAP) {
        ::raise(signal);
    }
}

void OnCrashSignal(int signal, siginfo_t* info, void* machineContext)
{
    const int savedErrno = errno;
    CrashContext context;
    context.signal = signal;
    context.signalCode = info != nullptr ? info->si_code : 0;
    context.faultAddress = info != nullptr ? info->si_addr : nullptr;
    context.processId = ::getpid();
    context.threadId = CurrentThreadId();
    context.machineContext = machineContext;
    RunFilterLocked(context);
    PassOn(signal, info);
    errno = savedErrno;
}

void InstallAlternateStack() noexcept
{
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;  // the thread has one already
    }
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    stack.ss_flags = 0;
    ::sigaltstack(&stack, nullptr);
}

void RestorePreviousActions() noexcept
{
    for (std::size_t i = 0; i < signalCount; ++i) {
        struct sigaction current{};
        if (::sigaction(crashSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
            current.sa_sigaction == &OnCrashSignal) {
            ::sigaction(crashSignals[i], &previousActions[i], nullptr);
        }
    }
}

}  // namespace

CrashHandlerRegistration CrashHandlerRegistration::Install(CrashFilter filter)
{
    std::lock_guard lock(installMutex);
    if (installed) {
        throw std::logic_error("A crash handler is installed already");
    }
    InstallAlternateStack();

    struct sigaction action{};
    action.sa_sigaction = &OnCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    activeFilter.store(filter);
    for (std::size_t i = 0; i < signalCount; ++i) {
        if (::sigaction(crashSignals[i], &action, &previousActions[i]) != 0) {
            const int error = errno;
            for (std::size_t j = 0; j < i; ++j) {
                ::sigaction(crashSignals[j], &previousActions[j], nullptr);
            }
            activeFilter.store(nullptr);
            throw std::system_error(error, std::generic_category(), "sigaction");
        }
    }
    installed = true;
    CrashHandlerRegistration registration;
    registration.active_ = true;
    return registration;
}

CrashHandlerRegistration::CrashHandlerRegistration(CrashHandlerRegistration&& other) noexcept : active_(other.active_)
{
    other.active_ = false;
}

CrashHandlerRegistration& CrashHandlerRegistration::operator=(CrashHandlerRegistration&& other) noexcept
{
    if (this != &other) {
        Reset();
        active_ = other.active_;
        other.active_ = false;
    }
    return *this;
}

CrashHandlerRegistration::~CrashHandlerRegistration()
{
    Reset();
}

void CrashHandlerRegistration::Reset() noexcept
{
    if (!active_) {
        return;
    }
    active_ = false;
    std::lock_guard lock(installMutex);
    RestorePreviousActions();
    activeFilter.store(nullptr);
    installed = false;
}

void RunCrashFilter(const CrashContext& context) noexcept
{
    RunFilterLocked(context);
}

void LeaveCrashSignalsDeliverable(sigset_t& blocked) noexcept
{
    for (const int signal : crashSignals) {
        sigdelset(&blocked, signal);
    }
    sigdelset(&blocked, ParkingSignal());
}

}  // namespace Morvane::Platform::Crash
