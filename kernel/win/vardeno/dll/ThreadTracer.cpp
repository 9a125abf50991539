#include "kernel/win/vardeno/dll/ThreadTracer.h"

#include "platform/errors/Win32Error.h"
#include "platform/process/ProcFiles.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Morvane::Kernel::Vardeno::Dll {

namespace {

namespace Error = Platform::Error;
namespace ProcFiles = Platform::ProcFiles;

using namespace std::chrono_literals;

std::uint32_t StatusOfErrno(int error)
{
    switch (error) {
    case ESRCH:
        return Error::InvalidParameter;
    case EPERM:
        return Error::AccessDenied;
    default:
        return Platform::Win32ErrorFromErrno(error);
    }
}

long Trace(enum __ptrace_request request, int threadId, std::intptr_t data = 0)
{
    return ::ptrace(request, static_cast<pid_t>(threadId), nullptr, reinterpret_cast<void*>(data));
}

// The thread that traces the thread (TracerPid of its status), 0 when none does.
std::uint32_t TracerOf(int threadId)
{
    const auto text = ProcFiles::Read(("/proc/" + std::to_string(threadId) + "/status").c_str());
    const auto field = text ? ProcFiles::StatusField(*text, "TracerPid") : std::nullopt;
    std::uint32_t tracer = 0;
    if (field) {
        std::from_chars(field->data(), field->data() + field->size(), tracer);
    }
    return tracer;
}

// Seizes the thread: 0, 170 when another process traces it already, or the status of the errno.
// The kernel answers EPERM both for a thread traced already and for one this process may not
// trace; the thread's status tells the two apart. A tracer that lets go between the seize and the
// look at the status is met by a second seize.
std::uint32_t Seize(int threadId)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (Trace(PTRACE_SEIZE, threadId) == 0) {
            return Error::Success;
        }
        const int error = errno;
        if (error != EPERM) {
            return StatusOfErrno(error);
        }
        // The status names the tracing thread; this one is the tracer's thread of this process.
        const std::uint32_t tracer = TracerOf(threadId);
        if (tracer != 0 && tracer != static_cast<std::uint32_t>(::gettid())) {
            return Error::Busy;
        }
    }
    return Error::AccessDenied;
}

// A thread that leads a child of this process: its end is the parent's to collect, not the tracer's.
bool LeadsOwnChild(int threadId)
{
    const auto process = ProcFiles::ProcessOfThread(static_cast<std::uint32_t>(threadId));
    if (!process || *process != static_cast<std::uint32_t>(threadId)) {
        return false;
    }
    const auto text = ProcFiles::Read(("/proc/" + std::to_string(threadId) + "/stat").c_str());
    const auto stat = text ? ProcFiles::ParseStat(*text) : std::nullopt;
    return stat && stat->parentPid == static_cast<std::uint32_t>(::getpid());
}

}  // namespace

ThreadTracer& ThreadTracer::Get()
{
    // Never destroyed: its thread serves to the end of the process.
    static auto* const lock = new std::mutex;
    static ThreadTracer* tracer = nullptr;
    static pid_t owner = 0;
    std::lock_guard guard(*lock);
    if (tracer == nullptr || owner != ::getpid()) {
        tracer = new ThreadTracer;  // a forked child's copy has no thread: it is left behind
        owner = ::getpid();
    }
    return *tracer;
}

ThreadTracer::ThreadTracer() : thread_([this] { Run(); }) {}

std::uint32_t ThreadTracer::Stop(std::uint32_t threadId)
{
    return OnTracerThread([this, threadId] { return StopHere(static_cast<int>(threadId)); });
}

std::uint32_t ThreadTracer::Continue(std::uint32_t threadId)
{
    return OnTracerThread([this, threadId] { return ContinueHere(static_cast<int>(threadId)); });
}

std::uint32_t ThreadTracer::EndWithTracer(std::uint32_t threadId)
{
    return OnTracerThread([this, threadId] { return EndWithTracerHere(static_cast<int>(threadId)); });
}

std::uint32_t ThreadTracer::OnTracerThread(std::function<std::uint32_t()> work)
{
    // Shared with the tracer's thread, which may still be leaving the task when the answer wakes
    // the caller.
    auto task = std::make_shared<std::packaged_task<std::uint32_t()>>(std::move(work));
    std::future<std::uint32_t> answer = task->get_future();
    {
        std::lock_guard lock(mutex_);
        work_.emplace_back([task] { (*task)(); });
    }
    posted_.notify_one();
    return answer.get();
}

void ThreadTracer::Run()
{
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            const auto hasWork = [this] { return !work_.empty(); };
            if (held_.empty()) {
                posted_.wait(lock, hasWork);
            } else {
                posted_.wait_for(lock, 100ms, hasWork);
            }
            if (!work_.empty()) {
                next = std::move(work_.front());
                work_.pop_front();
            }
        }
        if (next) {
            next();
        }
        ReapEnded();
    }
}

std::uint32_t ThreadTracer::StopHere(int threadId)
{
    if (const auto found = held_.find(threadId); found != held_.end()) {
        if (found->second.stops == 0) {
            return Error::InvalidParameter;  // ended, not yet collected
        }
        ++found->second.stops;
        return Error::Success;
    }
    if (threadId <= 0) {
        return Error::InvalidParameter;
    }
    if (const std::uint32_t status = Seize(threadId); status != Error::Success) {
        return status;
    }
    if (Trace(PTRACE_INTERRUPT, threadId) != 0) {
        const int error = errno;
        Trace(PTRACE_DETACH, threadId);
        return StatusOfErrno(error);
    }
    int status = 0;
    while (::waitpid(threadId, &status, __WALL) != threadId) {
        if (errno != EINTR) {
            const int error = errno;
            Trace(PTRACE_DETACH, threadId);
            return StatusOfErrno(error);
        }
    }
    if (!WIFSTOPPED(status)) {
        return Error::InvalidParameter;  // it ended on the way
    }
    Held held;
    held.stops = 1;
    held.leadsOwnChild = LeadsOwnChild(threadId);
    // Stopped by a signal on its way rather than by the interrupt: the signal goes with it later.
    held.pendingSignal = (status >> 16) == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
    held_.emplace(threadId, held);
    return Error::Success;
}

std::uint32_t ThreadTracer::ContinueHere(int threadId)
{
    const auto found = held_.find(threadId);
    if (found == held_.end()) {
        return Error::Success;
    }
    Held& held = found->second;
    if (held.stops == 0) {
        return Error::InvalidParameter;
    }
    if (--held.stops > 0) {
        return Error::Success;
    }
    if (Trace(PTRACE_DETACH, threadId, held.pendingSignal) != 0) {
        // Not in its stop any more: it has been killed and is collected by ReapEnded.
        return StatusOfErrno(errno);
    }
    held_.erase(found);
    return Error::Success;
}

std::uint32_t ThreadTracer::EndWithTracerHere(int threadId)
{
    const auto found = held_.find(threadId);
    if (found == held_.end() || found->second.stops == 0) {
        return Error::InvalidParameter;
    }
    if (Trace(PTRACE_SETOPTIONS, threadId, PTRACE_O_EXITKILL) != 0) {
        return StatusOfErrno(errno);
    }
    return Error::Success;
}

void ThreadTracer::ReapEnded()
{
    for (auto held = held_.begin(); held != held_.end();) {
        siginfo_t info{};
        const int peek = held->second.leadsOwnChild ? WNOWAIT : 0;
        if (::waitid(P_PID, static_cast<id_t>(held->first), &info, WEXITED | WNOHANG | __WALL | peek) != 0) {
            held = errno == ECHILD ? held_.erase(held) : std::next(held);
        } else if (info.si_pid == held->first) {
            held = held_.erase(held);  // ended (a child of ours is left for its parent to collect)
        } else {
            ++held;
        }
    }
}

}  // namespace Morvane::Kernel::Vardeno::Dll
