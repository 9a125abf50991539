/*
 * Kills the watched children from a signal handler, then passes the signal on to the action that
 * was in force before. All guards share one table of pidfd slots and one set of saved actions; the
 * first live guard installs the handler and the last one restores what was saved. Watch claims a
 * slot and Release frees it, both by atomic operations, because the handler cannot take a mutex.
 */
#include "platform/scm/StartInterruptGuard.h"

#include <atomic>
#include <csignal>
#include <mutex>

#include <sys/syscall.h>
#include <unistd.h>

namespace Morvane::Platform::Scm {

namespace {

constexpr int interruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int slotCount = 16;

std::atomic<int> watchedPidFds[slotCount] = {};  // 0: free (pidfds are never 0 here: stdin is open)
std::mutex installMutex;
int liveGuards = 0;
struct sigaction previousActions[NSIG] = {};

void OnInterrupt(int signal, siginfo_t* info, void* context)
{
    for (auto& slot : watchedPidFds) {
        const int fd = slot.load();
        if (fd > 0) {
            ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        }
    }
    const struct sigaction& previous = previousActions[signal];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
        ::sigaction(signal, &previous, nullptr);
        ::raise(signal);  // delivered with the default action once this handler returns
    } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    }
}

}  // namespace

StartInterruptGuard::StartInterruptGuard()
{
    std::lock_guard lock(installMutex);
    // A second live guard must not save the actions again: OnInterrupt would be stored as its own
    // predecessor and call itself.
    if (liveGuards++ > 0) {
        return;
    }
    struct sigaction action {};
    action.sa_sigaction = &OnInterrupt;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : interruptSignals) {
        // A signal the process ignores (SIGHUP under nohup) ends nothing.
        if (::sigaction(signal, nullptr, &previousActions[signal]) == 0 && previousActions[signal].sa_handler != SIG_IGN) {
            ::sigaction(signal, &action, nullptr);
        }
    }
}

StartInterruptGuard::~StartInterruptGuard()
{
    Release();
    std::lock_guard lock(installMutex);
    if (--liveGuards > 0) {
        return;
    }
    for (const int signal : interruptSignals) {
        if (previousActions[signal].sa_handler != SIG_IGN) {
            ::sigaction(signal, &previousActions[signal], nullptr);
        }
    }
}

bool StartInterruptGuard::Watch(int childPidFd) noexcept
{
    Release();
    for (int i = 0; i < slotCount; ++i) {
        int expected = 0;
        // The exchange succeeds only while the slot still holds 0, so two threads cannot claim the
        // same one.
        if (childPidFd > 0 && watchedPidFds[i].compare_exchange_strong(expected, childPidFd)) {
            slot_ = i;
            return true;
        }
    }
    return false;
}

void StartInterruptGuard::Release() noexcept
{
    if (slot_ >= 0) {
        // The pidfd is not closed here. Release it before closing it, or the handler could use a
        // descriptor number that has been given out again.
        watchedPidFds[slot_].store(0);
        slot_ = -1;
    }
}

}  // namespace Morvane::Platform::Scm
