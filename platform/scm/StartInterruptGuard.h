#pragma once

// Keeps an interrupted `sc start` from leaving its service program behind: while a guard lives,
// SIGINT, SIGTERM and SIGHUP first end every child that a guard watches, then act as they did
// before (the previous handler runs; with the default action the process ends as it would have).
// A signal that the process ignores is left alone and ends nothing.
//
//   StartInterruptGuard guard;       // handlers installed by the first live guard
//   guard.Watch(childPidFd);         // the launched service program, by pidfd (no reused pid)
//   ...wait for the service to start...
//   guard.Release();                 // started (or ended): an interrupt leaves it alone
//
// Any thread may make, watch and release guards; several launches may run at once. The signal
// handler only reads lock-free slots and makes async-signal-safe calls.

namespace Morvane::Platform::Scm {

class StartInterruptGuard {
public:
    StartInterruptGuard();
    ~StartInterruptGuard();
    StartInterruptGuard(const StartInterruptGuard&) = delete;
    StartInterruptGuard& operator=(const StartInterruptGuard&) = delete;

    // Watches the child; false when every slot is taken (then an interrupt does not end it).
    bool Watch(int childPidFd) noexcept;
    void Release() noexcept;

private:
    int slot_ = -1;
};

}  // namespace Morvane::Platform::Scm
