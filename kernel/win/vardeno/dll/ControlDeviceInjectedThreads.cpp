// The threads one process created in another, as the driver lists them, suspended, resumed or
// terminated by the library itself.
//
// A suspension holds all of the threads or none: one that fails (a thread another process traces
// answers 170, busy, as ThreadTracer.h says) has the threads this call held let go again, so
// that a caller told of the failure holds nothing it does not know of. A refused suspension (5)
// of a thread that runs stays no failure, and the threads held beside it stay held.

#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/vardeno/dll/ControlDevice.h"
#include "contracts/vardeno/DriverRecords.h"
#include "platform/errors/Win32Error.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace Morvane::Kernel::Vardeno::Dll {

namespace Error = Platform::Error;

// What differs between the three operations: the code announced to the driver, the access a
// thread is opened with, what is done to it, and the lines traced.
struct ControlDevice::ThreadOperation {
    // Sent to the driver in the Operation field of the list request; the suspending, resuming or
    // terminating itself is then done here, thread by thread.
    InjectedThreadOperation code;
    // Used for the first opening and again for the one before an undo, so it must allow both
    // calls: the suspend/resume right covers Suspend and its undo, Resume.
    std::uint32_t access;
    // Called on the object threads_ holds, so a control set with SetThreadControl is the one that
    // acts.
    std::uint32_t (ThreadControlInterface::*action)(std::uint64_t handle);
    // The arguments of these lines are fixed in ActOnInjectedThreads, and each text must match
    // them in number, order and width: the entry line takes the 64-bit process id, the count and
    // list failures one status, the open failure thread id and status, the action failure thread
    // id, handle and status. The session line takes none.
    const wchar_t* entryLine;
    const char* sessionLine;
    const wchar_t* countFailureLine;
    const wchar_t* noThreadsLine;
    const wchar_t* listFailureLine;
    const wchar_t* openFailureLine;
    const wchar_t* actionFailureLine;
    std::uint32_t actionFailureLevel;
    const char* actionFailureTag;
    bool deniedIsHarmless;            // a refused suspend is no failure
    const wchar_t* actionSuccessLine;  // or null
    // What is done to a thread acted on when the call fails, to undo the action; or null.
    std::uint32_t (ThreadControlInterface::*undo)(std::uint64_t handle);
    // Takes the thread id and the status the whole call fails with. It is read only when undo is
    // set, so the two are given together or are both null.
    const wchar_t* undoLine;  // traced for each thread undone
};

// The driver's answer goes straight into the caller's count. The session id is not looked up in
// the session map here but only passed on to the driver.
std::uint32_t ControlDevice::GetNumberOfProcessInjectedThreads(const Shared::Guid& id, std::uint64_t processId,
                                                               std::uint32_t& count)
{
    VARDENO_TRACE_T(L"GetNumberOfProcessInjectedThreads: processId 0x%I64x\n", processId);
    Request::SessionAndId block;
    block.SessionId = SessionIdBytes(id);
    block.Id.Set(processId);
    const std::uint32_t status =
        Send(RequestCode::GetNumberOfProcessInjectedThreads, block, sizeof(count), &count);
    if (status != Error::Success) {
        VARDENO_TRACE_E(L"GetNumberOfProcessInjectedThreads failed, status 0x%X\n", status);
    }
    return status;
}

// The buffer serves both ways: on entry its count says how many ids are asked for, and the
// driver's answer is then written over it from the start, count included. A caller must therefore
// remember its own count if it needs it afterwards.
std::uint32_t ControlDevice::GetProcessInjectedThreads(const Shared::Guid& id, std::uint64_t processId,
                                                       InjectedThreadOperation operation,
                                                       ProcessInjectedThreadsInformation* buffer,
                                                       std::uint32_t& bufferSize)
{
    if (buffer == nullptr) {
        return Error::InvalidParameter;
    }
    // Asking for no ids succeeds without a request and leaves buffer and bufferSize as they were.
    if (buffer->count == 0) {
        return Error::Success;
    }
    // Reckoned in 64 bits, because a 32-bit product could wrap: with four-byte ids and a four-byte
    // count, 3 ids need 16 bytes, but 0x40000000 ids would come to just 4 and pass the size check
    // below.
    const std::uint64_t needed = std::uint64_t{buffer->count} * Record::kThreadIdSize + Record::kCountSize;
    if (needed > std::numeric_limits<std::uint32_t>::max()) {
        return Error::InvalidParameter;
    }
    // The caller learns the size to come back with; nothing has been sent yet and the buffer is
    // untouched. In the other outcomes bufferSize keeps its value.
    if (bufferSize < needed) {
        bufferSize = static_cast<std::uint32_t>(needed);
        return Error::InsufficientBuffer;
    }
    Request::ProcessInjectedThreads block;
    block.SessionId = SessionIdBytes(id);
    block.ProcessId.Set(processId);
    block.Count.Set(buffer->count);
    block.Operation.Set(static_cast<std::uint32_t>(operation));
    // The driver is told the size needed for the ids asked for, not the size of the caller's
    // buffer, which may be larger.
    const std::uint32_t status =
        Send(RequestCode::GetProcessInjectedThreads, block, static_cast<std::uint32_t>(needed), buffer);
    if (status != Error::Success) {
        VARDENO_TRACE_E(L"GetProcessInjectedThreads failed, status 0x%X\n", status);
    }
    return status;
}

// The common course of the three operations: find the session, ask the driver for the number of
// threads, fetch that many ids, then open, act on and close each thread. Failures before the loop
// end the call with no thread touched; failures inside it are gathered, and may lead to the undo
// pass at the end.
std::uint32_t ControlDevice::ActOnInjectedThreads(const ThreadOperation& operation, const Shared::Guid& id,
                                                  std::uint64_t processId)
{
    VARDENO_TRACE_T(operation.entryLine, processId);
    // An id the library does not know is answered here, before any request goes to the driver.
    if (!FindSession(id)) {
        VARDENO_TRACE_E(operation.sessionLine);
        return Error::FileNotFound;
    }
    std::uint32_t count = 0;
    if (const std::uint32_t status = GetNumberOfProcessInjectedThreads(id, processId, count);
        status != Error::Success) {
        VARDENO_TRACE_E(operation.countFailureLine, status);
        return status;
    }
    if (count == 0) {
        VARDENO_TRACE_W(operation.noThreadsLine, 0u);
        return Error::Success;
    }
    // One word for the count and one for each id: 3 threads take 4 words, 16 bytes, which is just
    // what GetProcessInjectedThreads requires. The sum is 64 bits wide so that the largest count
    // does not wrap to 0.
    const std::uint64_t words = std::uint64_t{count} + 1;
    std::unique_ptr<std::uint32_t[]> storage(new (std::nothrow) std::uint32_t[words]());
    if (!storage) {
        VARDENO_TRACE_E("Not enough memory for ProcessInjectedThreadsInformation");
        return Error::NotEnoughMemory;
    }
    auto* information = reinterpret_cast<ProcessInjectedThreadsInformation*>(storage.get());
    // Must be set before the call, which takes it as the number of ids wanted; left at 0, the call
    // would succeed without asking the driver and no thread would be handled.
    information->count = count;
    std::uint32_t size = static_cast<std::uint32_t>(words * sizeof(std::uint32_t));
    if (const std::uint32_t status = GetProcessInjectedThreads(id, processId, operation.code, information, size);
        status != Error::Success) {
        VARDENO_TRACE_E(operation.listFailureLine, status);
        return status;
    }

    // Every thread is handled; the answer is the first real failure.
    std::uint32_t result = Error::Success;
    std::vector<std::uint32_t> actedOn;  // the threads the action took effect on
    // The count is now the one from the driver's answer, while the storage has room only for the
    // number asked for. Asked for 3 and answered 5, the loop handles 3; answered 2, it handles 2.
    const std::uint32_t listed = std::min(information->count, count);
    for (std::uint32_t i = 0; i < listed; ++i) {
        const std::uint32_t threadId = information->threadIds[i];
        std::uint64_t handle = 0;
        std::uint32_t status = threads_->Open(threadId, operation.access, handle);
        if (status == Error::InvalidParameter) {
            status = Error::Success;  // the thread has ended
        } else if (status != Error::Success) {
            // Any other failure to open counts, access denied included: deniedIsHarmless applies
            // to the action alone.
            VARDENO_TRACE_E(operation.openFailureLine, threadId, status);
        } else {
            // The plain pointer is needed because shared_ptr has no ->* operator.
            status = (threads_.get()->*operation.action)(handle);
            // The trace lines print the handle with a 32-bit format, so it is shortened for them;
            // Close still gets the full value.
            const auto shownHandle = static_cast<std::uint32_t>(handle);
            if (status == Error::InvalidParameter) {
                // It ended after it was opened (killed with its process while held, say): as for
                // a thread that could not be opened for that reason, nothing is left to act on.
                status = Error::Success;
            } else if (status != Error::Success) {
                VARDENO_TRACE(operation.actionFailureLevel, operation.actionFailureTag, operation.actionFailureLine,
                              threadId, shownHandle, status);
                // The refusal has been traced above, but it no longer reaches the result. The
                // thread is not put into actedOn either, since the action did not take effect on
                // it and an undo would resume a thread this call does not hold.
                if (operation.deniedIsHarmless && status == Error::AccessDenied) {
                    status = Error::Success;
                }
            } else {
                // The id is kept and not the handle, which is closed a few lines below; the undo
                // pass opens the thread anew.
                actedOn.push_back(threadId);
                if (operation.actionSuccessLine != nullptr) {
                    VARDENO_TRACE_T(operation.actionSuccessLine, threadId, shownHandle);
                }
            }
            threads_->Close(handle);
        }
        // Only the first failure is kept and the loop goes on: statuses 0, 170 and 6 in that order
        // give 170.
        if (result == Error::Success) {
            result = status;
        }
    }
    // Runs after the whole list, so it also covers threads acted on after the failing one. If the
    // second of three suspensions answers 170, the first and third threads are held by then; both
    // are resumed here and the call returns 170.
    if (result != Error::Success && operation.undo != nullptr) {
        for (const std::uint32_t threadId : actedOn) {
            std::uint64_t handle = 0;
            if (threads_->Open(threadId, operation.access, handle) != Error::Success) {
                continue;  // ended since
            }
            (threads_.get()->*operation.undo)(handle);
            threads_->Close(handle);
            // The status shown is the failure that caused the undo, not the answer of the undo
            // itself.
            VARDENO_TRACE_W(operation.undoLine, threadId, result);
        }
    }
    return result;
}

std::uint32_t ControlDevice::SuspendProcessInjectedThreads(const Shared::Guid& id, std::uint64_t processId)
{
    // The values are matched to the fields of ThreadOperation by position, here and in the two
    // operations below, so a field added or moved there must be added or moved in all three. This
    // is the only operation with an undo and the only one that forgives a refusal.
    static const ThreadOperation suspend{
        InjectedThreadOperation::Suspend,
        kThreadSuspendResume,
        &ThreadControlInterface::Suspend,
        L"SuspendProcessInjectedThreads: processId 0x%I64x\n",
        "SuspendProcessInjectedThreads failed: Can't find session \n",
        L"SuspendProcessInjectedThreads failed due to the failed GetNumberOfProcessInjectedThreads, status 0x%X\n",
        L"GetNumberOfProcessInjectedThreads(): there are no injected threads to suspend, status 0x%X\n",
        L"SuspendProcessInjectedThreads(): failed due to the failed GetProcessInjectedThreads() call, status 0x%X\n",
        L"SuspendProcessInjectedThreads(): failed to open thread (id 0x%X), status 0x%X\n",
        L"SuspendProcessInjectedThreads(): failed to suspend thread (id 0x%X, handle 0x%X), status 0x%X\n",
        UserMode::Diagnostics::TraceLevel::kWarning,
        UserMode::Diagnostics::TraceTag::kWarning,
        true,
        L"SuspendProcessInjectedThreads(): successfully suspended thread (id 0x%X, handle 0x%X).\n",
        &ThreadControlInterface::Resume,
        L"SuspendProcessInjectedThreads(): thread (id 0x%X) let go again: the suspension failed with status 0x%X, "
        L"so none of the threads is held\n"};
    return ActOnInjectedThreads(suspend, id, processId);
}

std::uint32_t ControlDevice::ResumeProcessInjectedThreads(const Shared::Guid& id, std::uint64_t processId)
{
    // There is no undo: when one thread fails, those already resumed keep running and the caller
    // gets the first failure. A refusal counts as a failure, and a success is not traced because
    // the success line is null.
    static const ThreadOperation resume{
        InjectedThreadOperation::Resume,
        kThreadSuspendResume,
        &ThreadControlInterface::Resume,
        L"ResumeProcessInjectedThreads(): processId 0x%I64x\n",
        "ResumeProcessInjectedThreads failed: Can't find session \n",
        L"ResumeProcessInjectedThreads(): failed due to the failed GetNumberOfProcessInjectedThreads() call, "
        L"status 0x%X\n",
        L"GetNumberOfProcessInjectedThreads(): there are no injected threads to resume, status 0x%X\n",
        L"ResumeProcessInjectedThreads(): failed due to the failed GetProcessInjectedThreads() call, status 0x%X\n",
        L"ResumeProcessInjectedThreads(): failed to open thread (id 0x%X), status 0x%X\n",
        L"ResumeProcessInjectedThreads(): failed to resume thread (id 0x%X, handle 0x%X), status 0x%X\n",
        UserMode::Diagnostics::TraceLevel::kWarning,
        UserMode::Diagnostics::TraceTag::kWarning,
        false,
        nullptr,
        nullptr,
        nullptr};
    return ActOnInjectedThreads(resume, id, processId);
}

std::uint32_t ControlDevice::TerminateProcessInjectedThreads(const Shared::Guid& id, std::uint64_t processId)
{
    // A terminated thread cannot be brought back, so there is nothing to undo, and a failure is
    // traced as an error rather than a warning. A thread that has already ended still counts as
    // success.
    static const ThreadOperation terminate{
        InjectedThreadOperation::Terminate,
        kThreadTerminate,
        &ThreadControlInterface::Terminate,
        L"TerminateProcessInjectedThreads(): processId 0x%I64x\n",
        "TerminateProcessInjectedThreads failed: Can't find session \n",
        L"TerminateProcessInjectedThreads(): failed due to the failed GetNumberOfProcessInjectedThreads() call, "
        L"status 0x%X\n",
        L"GetNumberOfProcessInjectedThreads(): there are no injected threads to terminate, status 0x%X\n",
        L"TerminateProcessInjectedThreads(): failed due to the failed GetProcessInjectedThreads() call, status 0x%X\n",
        L"TerminateProcessInjectedThreads(): failed to open thread (id 0x%X), status 0x%X\n",
        L"TerminateProcessInjectedThreads(): failed to terminate thread (id 0x%X, handle 0x%X), status 0x%X\n",
        UserMode::Diagnostics::TraceLevel::kError,
        UserMode::Diagnostics::TraceTag::kError,
        false,
        nullptr,
        nullptr,
        nullptr};
    return ActOnInjectedThreads(terminate, id, processId);
}

}  // namespace Morvane::Kernel::Vardeno::Dll
