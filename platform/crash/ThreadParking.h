#pragma once

// Holds the other threads of the process still while a crash dump is written, so that the dump
// can carry their registers and their stacks do not change under it. Each other thread gets a
// real-time signal (SIGRTMIN + 3, which nothing else of ours uses) whose handler records where the
// thread was interrupted and waits until it is released.
//
//   ParkedThread threads[64];
//   const std::size_t parked = ParkOtherThreads(threads, 64, buffer, sizeof buffer);
//   for (std::size_t i = 0; i < parked; ++i) { threads[i].machineContext ... }
//   ReleaseParkedThreads();
//
// A thread that blocks the signal, or does not answer within half a second, is not parked; one
// that ends meanwhile is not either. A parked thread's machine context lives on its own stack and
// is valid until it is released.
//
// Async-signal-safe (raw system calls, no locks), meant for the crashing thread inside its signal
// handler; one parking at a time. The signal's handler is installed for the parking and put back
// afterwards, unless a signal sent may still be pending (then ours stays, and ignores it).

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace Morvane::Platform::Crash {

struct ParkedThread {
    pid_t threadId = 0;
    const void* machineContext = nullptr;  // the ucontext_t of the interruption
    std::uint64_t fsBase = 0;              // its thread pointer bases (x86-64), else 0
    std::uint64_t gsBase = 0;
};

// Parks every thread of the process but the calling one and copies up to `capacity` of the
// parked ones into `threads`; buffer is working memory for listing the threads (a few kilobytes
// suffice for hundreds). The number copied.
std::size_t ParkOtherThreads(ParkedThread* threads, std::size_t capacity, void* buffer, std::size_t size) noexcept;

// Lets the parked threads go on.
void ReleaseParkedThreads() noexcept;

// The signal that parks a thread (SIGRTMIN + 3). A thread that blocks it is not parked.
int ParkingSignal() noexcept;

// The thread pointer bases of the calling thread (x86-64; 0 elsewhere).
void ReadThreadPointerBases(std::uint64_t& fsBase, std::uint64_t& gsBase) noexcept;

}  // namespace Morvane::Platform::Crash
