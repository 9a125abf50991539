/*
 * Sends numbered requests over one socket and matches the answers to them by id. Submit enters a
 * request in pending_ and sends it; the reader thread receives the answer, takes the entry out,
 * copies the output and runs the callback. Control follows the same path with a callback that
 * wakes the waiting caller. Whoever removes an entry under pendingMutex_ decides its outcome, so a
 * callback runs at most once, whether an answer, a failed send, a lost device or Close comes
 * first.
 */
#include "platform/device/ControlDeviceHandle.h"

#include "platform/device/ControlEndpoint.h"
#include "platform/device/ControlFrames.h"
#include "platform/device/RunFolder.h"
#include "platform/errors/Win32Error.h"
#include "platform/sync/Event.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Morvane::Platform::Device {

std::unique_ptr<ControlDeviceHandle> ControlDeviceHandle::Open(std::string_view devicePath, bool overlapped,
                                                               std::uint32_t& status)
{
    const auto name = EndpointNameOf(devicePath);
    if (!name) {
        status = Error::FileNotFound;
        return nullptr;
    }
    if (!IsValidEndpointName(*name)) {
        status = Error::InvalidName;
        return nullptr;
    }
    const int socket = ConnectEndpoint(*name, status);
    if (socket < 0) {
        return nullptr;
    }
    auto handle = std::unique_ptr<ControlDeviceHandle>(new ControlDeviceHandle(socket, overlapped));
    // The thread uses the bare pointer, which stays valid because the destructor joins the thread
    // through Close before the object goes.
    handle->reader_ = std::thread([raw = handle.get()] { raw->ReadAnswers(); });
    return handle;
}

ControlDeviceHandle::ControlDeviceHandle(int socket, bool overlapped) : socket_(socket), overlapped_(overlapped) {}

ControlDeviceHandle::~ControlDeviceHandle()
{
    Close();
}

std::uint32_t ControlDeviceHandle::Control(std::uint32_t ioControlCode, std::span<const std::byte> input,
                                           std::span<std::byte> output, std::uint32_t* bytesReturned)
{
    // A handle not opened as overlapped holds this lock until its answer is in; on an overlapped
    // one, calls wait side by side.
    std::unique_lock serial(synchronousMutex_, std::defer_lock);
    if (!overlapped_) {
        serial.lock();
    }
    Sync::Event answered(Sync::Event::ResetMode::Manual);
    Completion result;
    // The callback refers to locals of this call. That holds because this call does not return
    // before the callback has signalled, unless Submit reports that it will not run.
    const std::uint32_t status = Submit(ioControlCode, input, output, [&](const Completion& completion) {
        result = completion;
        answered.Set();
    });
    // Nothing is under way, so waiting would not end; bytesReturned is left untouched.
    if (status != Error::IoPending) {
        return status;
    }
    answered.Wait();
    if (bytesReturned != nullptr) {
        *bytesReturned = result.bytesReturned;
    }
    return result.status;
}

std::uint32_t ControlDeviceHandle::ControlAsync(std::uint32_t ioControlCode, std::span<const std::byte> input,
                                                std::span<std::byte> output, CompletionCallback done)
{
    if (!overlapped_) {
        return Error::InvalidParameter;
    }
    return Submit(ioControlCode, input, output, std::move(done));
}

std::uint32_t ControlDeviceHandle::Submit(std::uint32_t ioControlCode, std::span<const std::byte> input,
                                          std::span<std::byte> output, CompletionCallback done)
{
    if (socket_ < 0) {
        return Error::InvalidHandle;
    }
    if (broken_) {
        return Error::GenFailure;
    }
    // A request body begins with 8 bytes of code and output size, an answer body with a 4-byte
    // count; the data must fit in what remains.
    if (input.size() + 8 > kMaxRequestBody || output.size() > kMaxAnswerBody - 4) {
        return Error::InvalidParameter;
    }
    Message request;
    request.id = nextId_++;
    request.body = EncodeRequestBody({ioControlCode, static_cast<std::uint32_t>(output.size()), input});
    {
        std::lock_guard lock(pendingMutex_);
        // Checked again under the lock: a reader that has ended sets the flag before it fails
        // what is pending, so a request registered after that would never be answered.
        if (broken_) {
            return Error::GenFailure;
        }
        // Entered before sending, because the answer can arrive before SendMessage returns, and
        // the reader drops an id it does not find.
        pending_.emplace(request.id, Pending{output, std::move(done)});
    }
    std::uint32_t status = Error::Success;
    {
        // The lock also keeps the fragments of one message together, since a receiver rejects a
        // message with another id mixed in.
        std::lock_guard lock(sendMutex_);
        // A handle closed meanwhile has failed the request already; its descriptor number
        // may belong to another file by now.
        const int socket = socket_.load();
        status = socket < 0 ? Error::InvalidHandle : SendMessage(socket, kRequestMagic, request);
    }
    if (status != Error::Success) {
        std::lock_guard lock(pendingMutex_);
        // The reader may have failed it already when the device went away.
        if (pending_.erase(request.id) == 0) {
            // The callback has run or is about to, so the caller must hear that the request is
            // pending, not that it was never sent.
            return Error::IoPending;
        }
        return Error::GenFailure;
    }
    return Error::IoPending;
}

void ControlDeviceHandle::ReadAnswers()
{
    for (;;) {
        Message answer;
        if (ReceiveMessage(socket_, kAnswerMagic, kMaxAnswerBody, answer) != ReceiveResult::Received) {
            break;
        }
        Pending pending;
        {
            std::lock_guard lock(pendingMutex_);
            const auto found = pending_.find(answer.id);
            if (found == pending_.end()) {
                continue;  // not ours: ignored
            }
            pending = std::move(found->second);
            pending_.erase(found);
        }
        Completion completion{answer.status, 0};
        AnswerBody body;
        // An answer larger than the caller's buffer is refused whole, not cut.
        if (!DecodeAnswerBody(answer.body, body) || body.output.size() > pending.output.size()) {
            completion.status = Error::InvalidData;
        } else {
            if (!body.output.empty()) {
                std::memcpy(pending.output.data(), body.output.data(), body.output.size());
            }
            // The device's own count, passed on apart from the number of bytes copied.
            completion.bytesReturned = body.bytesReturned;
        }
        // Runs with pendingMutex_ free, so the callback may send another request. No further
        // answer is read until it returns.
        pending.done(completion);
    }
    // The device went away or the handle is closing.
    broken_ = true;
    FailPending(Error::GenFailure);
}

void ControlDeviceHandle::FailPending(std::uint32_t status)
{
    std::map<std::uint64_t, Pending> failed;
    {
        std::lock_guard lock(pendingMutex_);
        // Emptying the map under the lock lets the callbacks run outside it; one that used the
        // handle again would otherwise block on pendingMutex_.
        failed.swap(pending_);
    }
    for (auto& [id, pending] : failed) {
        pending.done(Completion{status, 0});
    }
}

void ControlDeviceHandle::Close()
{
    std::lock_guard lock(closeMutex_);
    if (socket_ < 0) {
        return;
    }
    // The flag stops new entries, then the waiting requests fail as aborted, on this thread. Only
    // afterwards does the shutdown end the reader, which would have failed them with GenFailure
    // instead.
    broken_ = true;
    FailPending(Error::OperationAborted);
    ::shutdown(socket_, SHUT_RDWR);
    if (reader_.joinable()) {
        reader_.join();
    }
    // The reader has ended, and with this lock held no sender is using the descriptor. A later
    // sender finds -1.
    std::lock_guard send(sendMutex_);
    ::close(socket_.exchange(-1));
}

}  // namespace Morvane::Platform::Device
