/*
 * Forks a helper that seizes the thread and reports over one pipe whether that worked, then blocks
 * on a second pipe until the parent closes it. The constructor waits for the report, so Tracing()
 * is settled once the object exists.
 */
#include "common/testing/ThreadDebugger.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace Morvane::Testing {

ThreadDebugger::ThreadDebugger(pid_t threadId)
{
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
        throw std::runtime_error("ThreadDebugger: no pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("ThreadDebugger: no fork");
    }
    if (pid_ == 0) {
        // Only calls that are safe after a fork of a process with threads.
        ::close(ready[0]);
        ::close(release[1]);
        // The seize belongs to the thread that makes it, so the helper must stay alive to keep it.
        // After a refusal it answers 'n' and still waits for release.
        const char answer = ::ptrace(PTRACE_SEIZE, threadId, nullptr, nullptr) == 0 ? 'y' : 'n';
        if (::write(ready[1], &answer, 1) != 1) {
            ::_exit(2);
        }
        char ignored = 0;
        while (::read(release[0], &ignored, 1) > 0) {
        }
        ::_exit(0);  // the kernel lets the traced thread go
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char answer = 0;
    // A helper that dies before answering gives end of file, which counts as not tracing.
    tracing_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
}

ThreadDebugger::~ThreadDebugger()
{
    Release();
}

bool ThreadDebugger::Release()
{
    // Already released, so the destructor may follow an explicit call without waiting twice.
    if (pid_ <= 0) {
        return true;
    }
    ::close(release_);
    int status = 0;
    const bool collected = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    tracing_ = false;
    return collected && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace Morvane::Testing
