#pragma once

// Test helper: a process of the test's own that traces one thread of another process, as a
// debugger or the injector of that thread does (ptrace seize: the thread runs on, but no other
// process can trace it), until the object lets it go or goes.
//
//   ThreadDebugger debugger(threadId);
//   ASSERT_TRUE(debugger.Tracing());
//   ... another tracer's seize of the thread fails with EPERM
//   debugger.Release();                       // the thread is traced by nobody again

#include <sys/types.h>

namespace Morvane::Testing {

class ThreadDebugger {
public:
    explicit ThreadDebugger(pid_t threadId);
    ~ThreadDebugger();
    ThreadDebugger(const ThreadDebugger&) = delete;
    ThreadDebugger& operator=(const ThreadDebugger&) = delete;

    // Whether the seize took: the thread is traced by the helper's process.
    bool Tracing() const { return tracing_; }
    pid_t Pid() const { return pid_; }
    // Ends the helper's process and collects it; the kernel lets the thread go with it. True when
    // the helper exited normally (an end by a signal is a failure of the helper).
    bool Release();

private:
    pid_t pid_ = -1;
    int release_ = -1;  // the write end: closed to let go
    bool tracing_ = false;
};

}  // namespace Morvane::Testing
