/*
 * Connects to a driver's port and runs the worker loop that receives messages and passes them to
 * the handler. The constructor opens the port before it creates the pool, because the workers use
 * the port without testing it. Each worker prepares the handler, then repeats three steps: get the
 * receive turn, read one message, handle it. Stopping goes through the pool's flag, the receive
 * turn and the port, and the destructor frees the port only after the pool has shut down.
 */
#include "kernel/win/vardeno/dll/FltConnection.h"

#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/vardeno/dll/CommonErrorTrace.h"
#include "platform/filter_port/PortStatus.h"

#include <cstring>
#include <new>
#include <unistd.h>
#include <vector>

namespace Morvane::Kernel::Usermode::Minifilter {

namespace FilterPort = Platform::FilterPort;
using Vardeno::Dll::TraceCommonError;

namespace {

constexpr std::uint32_t kOutOfMemory = 0x8007000E;    // E_OUTOFMEMORY
constexpr std::uint32_t kInvalidArgument = 0x80070057;  // E_INVALIDARG

std::uint32_t ThreadId()
{
    return static_cast<std::uint32_t>(::gettid());
}

}  // namespace

std::shared_ptr<FltConnection> FltConnection::Connect(FltMessageHandler* handler, const std::wstring& portName,
                                                      const void* context, std::uint16_t contextSize,
                                                      std::uint32_t threadCount, Common::Error& status)
{
    // The constructor reports through status, so an object may exist and still be unusable. A
    // status that already holds an error on entry makes the constructor return at once, and that
    // error is kept.
    std::shared_ptr<FltConnection> connection(
        new (std::nothrow) FltConnection(handler, portName, context, contextSize, threadCount, status));
    if (!connection) {
        status = Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Connection allocation failed")
                     .AddHResult(kOutOfMemory);
        return nullptr;
    }
    // Returning drops the only reference, so the destructor runs and undoes whatever part had been
    // set up.
    if (!status.IsEmpty()) {
        return nullptr;
    }
    return connection;
}

FltConnection::FltConnection(FltMessageHandler* handler, const std::wstring& portName, const void* context,
                             std::uint16_t contextSize, std::uint32_t threadCount, Common::Error& status)
    : handler_(handler)
{
    UserMode::CriticalSectionLock lock(lock_);
    if (!status.IsEmpty()) {
        return;
    }
    if (threadCount == 0) {
        status = Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Invalid io thread count")
                     .AddHResult(kInvalidArgument);
        return;
    }
    const auto contextBytes = std::as_bytes(std::span(static_cast<const std::byte*>(context), contextSize));
    const std::uint32_t result = FilterPort::ConnectCommunicationPort(portName, contextBytes, port_);
    if (FilterPort::PortFailed(result)) {
        status = Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Flt server connection failed")
                     .AddHResult(result);
        return;
    }
    // Workers may run before this assignment is done, which is why ThreadPoolRoutine uses the pool
    // it is given and not pool_.
    pool_ = std::make_unique<UserMode::Threading::ThreadPool>(this, threadCount, status);
}

FltConnection::~FltConnection()
{
    Stop();
    {
        UserMode::CriticalSectionLock lock(lock_);
        if (pool_) {
            pool_->Shutdown();
            pool_.reset();
        }
    }
    // Comes last because workers call the port without taking the lock; it must outlive all of
    // them.
    port_.reset();
}

Common::Error FltConnection::ReplyMessage(const void* data, std::uint32_t size, std::uint32_t status,
                                          std::uint64_t messageId)
{
    VARDENO_TRACE_V("Reply messageId 0x%I64x, replyLength 0x%x, thread 0x%x\n", messageId, size, ThreadId());
    // Header and data go out as one block: 8 bytes of data after the 16-byte header make 24. The
    // sum is formed in size_t, so a large size does not wrap at 32 bits.
    std::vector<std::byte> reply(FilterPort::kReplyHeaderSize + std::size_t{size});
    FilterPort::ReplyHeader header;
    header.status = status;
    header.messageId = messageId;
    std::memcpy(reply.data(), &header, sizeof(header));
    // With size 0 the data pointer is not used and may be null.
    if (size != 0) {
        std::memcpy(reply.data() + sizeof(header), data, size);
    }
    const std::uint32_t result = port_ ? port_->ReplyMessage(reply)
                                       : FilterPort::PortStatusFromWin32(6);  // invalid handle
    if (FilterPort::PortFailed(result)) {
        return Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Can't reply message")
            .AddHResult(result);
    }
    return {};
}

void FltConnection::Stop()
{
    UserMode::CriticalSectionLock lock(lock_);
    if (pool_) {
        // The pool is flagged before the port is shut down, so a worker woken by the failing
        // receive sees the flag and leaves without tracing an error.
        pool_->Stop();
    }
    receiveTurn_.Stop();
    // Ending the connection wakes the worker that waits for a message.
    if (port_) {
        port_->Shutdown();
    }
}

std::uint32_t FltConnection::ThreadPoolRoutine(UserMode::Threading::ThreadPoolInterface* pool)
{
    VARDENO_TRACE_V("Starting handler, thread 0x%x\n", ThreadId());
    if (const Common::Error error = handler_->PrepareMessageHandler(); !error.IsEmpty()) {
        TraceCommonError("Can't prepare message handler", error);
        // The handler was not prepared, so this path returns without FinalizeMessageHandler.
        pool->Stop();
        return 0;
    }
    std::unique_ptr<FltMessage> message(new (std::nothrow) FltMessage);
    ReceiveTurn::Ticket ticket = 0;
    bool holding = false;
    while (!pool->IsStopping()) {
        // Asks for the turn only when EndHandling has not already left this worker holding it.
        if (!holding && !receiveTurn_.Acquire(ticket)) {
            VARDENO_TRACE_V("Thread pool stopping, thread 0x%x\n", ThreadId());
            break;
        }
        holding = true;
        VARDENO_TRACE_V("RequestMessage, thread 0x%x\n", ThreadId());
        std::uint32_t received = 0;
        // A missing buffer is turned into a port failure, so it takes the same path as a failed
        // receive and stops the pool.
        const std::uint32_t result = message ? port_->GetMessage(message->ReceiveArea(), received)
                                             : FilterPort::PortStatusFromWin32(8);  // not enough memory
        // Checked before the result, since a shutdown makes the receive fail too. A message that
        // arrives during a stop is dropped here unhandled.
        if (pool->IsStopping()) {
            VARDENO_TRACE_V("Thread pool stopping, thread 0x%x\n", ThreadId());
            break;
        }
        if (FilterPort::PortFailed(result)) {
            TraceCommonError("Can't request message",
                             Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure,
                                           "FilterGetMessage failure")
                                 .AddHResult(result));
            // The other workers are woken and end too.
            pool->Stop();
            receiveTurn_.Stop();
            break;
        }
        message->ZeroBeyond(received);
        bool closeRequested = false;
        receiveTurn_.BeginHandling();
        // Exceptions from the handler are caught inside, so EndHandling still follows
        // BeginHandling.
        HandleMessage(received, *message, &closeRequested);
        holding = receiveTurn_.EndHandling(ticket);
        if (closeRequested) {
            VARDENO_TRACE_V("Close handler requested, thread 0x%x\n", ThreadId());
            pool->Stop();
            receiveTurn_.Stop();
            break;
        }
    }
    // The breaks above can leave the loop with the turn still held; it is given back here.
    if (holding) {
        receiveTurn_.Release(ticket);
    }
    handler_->FinalizeMessageHandler();
    VARDENO_TRACE_V("Exiting handler, thread 0x%x\n", ThreadId());
    return 0;
}

void FltConnection::HandleMessage(std::uint32_t receivedBytes, FltMessage& message, bool* closeRequested)
{
    *closeRequested = false;
    const FilterPort::MessageHeader header = message.Header();
    // Both tests guard unsigned subtractions below: 10 received bytes minus 16 would wrap to a
    // huge body length. With 48 bytes received and a reply length of 24, the handler gets a
    // 32-byte body and room for 8 reply bytes. A message that fails a test is only traced, and the
    // worker goes on.
    if (receivedBytes < kMessageHeaderSize) {
        VARDENO_TRACE_E("IO bytes 0x%x smaller than flt message header\n", receivedBytes);
    } else if (header.replyLength < FilterPort::kReplyHeaderSize) {
        VARDENO_TRACE_E("ReplyLength 0x%x smaller than flt reply header\n", header.replyLength);
    } else {
        VARDENO_TRACE_V("Handle messageId 0x%I64x ioBytes 0x%x, thread 0x%x\n", header.messageId, receivedBytes,
                        ThreadId());
        try {
            handler_->HandleMessage(header.messageId, header.replyLength - FilterPort::kReplyHeaderSize,
                                    message.Body(), receivedBytes - kMessageHeaderSize, closeRequested);
        } catch (...) {
            // Nothing is thrown out of a worker: the message goes unanswered.
            VARDENO_TRACE_E("Message handling failed, messageId 0x%I64x\n", header.messageId);
        }
    }
}

}  // namespace Morvane::Kernel::Usermode::Minifilter
