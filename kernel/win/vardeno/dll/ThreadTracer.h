#pragma once

// Holds single threads of other processes stopped while the rest of their process runs on:
// ptrace seize and interrupt stop one thread, detach lets it go on. Stops are counted like
// Windows suspensions: a thread continues when it has been continued as often as stopped.
//
//   ThreadTracer& tracer = ThreadTracer::Get();
//   tracer.Stop(threadId);       // 0; the thread shows state "t" in /proc/PID/task/TID/stat
//   tracer.Continue(threadId);   // 0; it runs again, with a signal that arrived meanwhile
//
// Linux lets only the thread that seized a tracee act on it, so every ptrace call runs on one
// thread of the tracer's own, started by the first Stop and living to the end of the process
// (a held thread thus stays stopped when the library's instance goes; when the process ends,
// the kernel lets every held thread go on, unless it was marked to end with the tracer). Any
// thread may call; calls wait for their turn.
// Threads that end while held are reaped within a fraction of a second, so that their process
// can be reaped by its parent.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace Morvane::Kernel::Vardeno::Dll {

class ThreadTracer {
public:
    // The process's tracer (a new one in a child made by fork, which does not inherit its thread).
    static ThreadTracer& Get();

    // 0, 87 when no such thread runs (any more), 170 (busy) when another process traces it
    // already (a debugger, or the process that injected it), 5 when it may not be traced
    // (another user's thread without the right to trace it, a kernel thread), or the Win32 form
    // of another errno. A thread this process holds already is held once more (0).
    std::uint32_t Stop(std::uint32_t threadId);
    // 0 (also for a thread not held), or 87 when the held thread has ended.
    std::uint32_t Continue(std::uint32_t threadId);
    // Has the kernel end the held thread's process should this process end while it still holds
    // the thread (PTRACE_O_EXITKILL), rather than let the thread go on; a Continue that lets it go
    // drops the mark. 0, or 87 when the thread is not held (or has ended).
    std::uint32_t EndWithTracer(std::uint32_t threadId);

private:
    struct Held {
        std::uint32_t stops = 0;
        int pendingSignal = 0;  // a signal that stopped the thread, handed back when it goes on
        bool leadsOwnChild = false;  // its end is left for this process, its parent, to collect
    };

    ThreadTracer();
    // Runs the work on the tracer's thread and returns its answer.
    std::uint32_t OnTracerThread(std::function<std::uint32_t()> work);
    void Run();
    // On the tracer's thread.
    std::uint32_t StopHere(int threadId);
    std::uint32_t ContinueHere(int threadId);
    std::uint32_t EndWithTracerHere(int threadId);
    void ReapEnded();

    std::mutex mutex_;  // guards work_
    std::condition_variable posted_;
    std::deque<std::function<void()>> work_;
    std::map<int, Held> held_;  // only on the tracer's thread
    std::thread thread_;
};

}  // namespace Morvane::Kernel::Vardeno::Dll
