/*
 * Runs one session's link to the driver port: Connect opens a transport whose workers call
 * HandleMessage, which checks the packet, passes it to the handler and sends any reply through
 * SendReply. The transport is held twice, as an owning pointer guarded by lock_ and as an atomic
 * copy that lets workers reply without the lock. Stopping and releasing are separate steps,
 * because releasing the transport waits for workers that may themselves need lock_.
 */
#include "kernel/win/vardeno/dll/Connection.h"

#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/vardeno/dll/BuildNumber.h"
#include "kernel/win/vardeno/dll/CommonErrorTrace.h"
#include "contracts/vardeno/ConnectionContext.h"
#include "kernel/win/vardeno/dll/NotificationDecoder.h"

#include <atomic>
#include <string>
#include <unistd.h>

namespace Morvane::Kernel::Vardeno::Dll {

namespace PacketApi = Driver::Api;
using Usermode::Minifilter::FltConnection;

namespace {

// Connection ids: unique for the life of the process, so that a new connection never takes
// the id of one that is gone.
std::atomic<std::uint64_t> nextConnectionId{1};

std::uint32_t ThreadId()
{
    return static_cast<std::uint32_t>(::gettid());
}

}  // namespace

std::wstring CommunicationPortName()
{
    return L"\\VardenoServer" + std::to_wstring(kBuildNumber);
}

// The handler is kept as a plain pointer and not owned, so it must outlive the connection and its
// workers.
Connection::Connection(PacketHandler* handler) : id_(nextConnectionId++), handler_(handler)
{
    VARDENO_TRACE_T("Connection ConnectionId 0x%I64x created\n", id_);
}

Connection::~Connection()
{
    VARDENO_TRACE_T("Connection destroing\n");
    Terminate();
    std::shared_ptr<FltConnection> transport;
    {
        UserMode::CriticalSectionLock lock(lock_);
        connected_ = nullptr;
        transport = std::move(transport_);
    }
    // Destroying the transport waits for the workers, which may need the lock meanwhile.
    transport.reset();
    VARDENO_TRACE_T("Connection destroyed\n");
}

Common::Error Connection::Connect()
{
    // Declared before the lock, so a replaced transport is released after the unlock; its workers
    // may be waiting for lock_ in Transport().
    std::shared_ptr<FltConnection> previous;
    UserMode::CriticalSectionLock lock(lock_);
    VARDENO_TRACE_T("Connecting\n");
    ConnectionContext context;
    context.ProcessId.Set(static_cast<std::uint64_t>(::getpid()));
    context.ConnectionId.Set(id_);
    context.Magic.Set(kConnectionContextMagic);
    Common::Error status;
    // Cleared for the time of the connect: a worker that replies early finds null here, goes to
    // Transport() and blocks on lock_ until transport_ is set.
    connected_ = nullptr;
    previous = std::move(transport_);
    transport_ = FltConnection::Connect(this, CommunicationPortName(), &context, sizeof(context), threadCount_, status);
    // The earlier transport has been given up by now, so a failed reconnect leaves the object
    // unconnected.
    if (!transport_) {
        TraceCommonError("Connect failure", status);
        return status;
    }
    connected_ = transport_.get();
    VARDENO_TRACE_T("Connected\n");
    return {};
}

void Connection::Terminate()
{
    UserMode::CriticalSectionLock lock(lock_);
    VARDENO_TRACE_T("Connection terminating\n");
    if (transport_) {
        // The transport is stopped but kept, so workers still finishing a message have a valid
        // object to reply through. Only the destructor or another Connect releases it.
        transport_->Stop();
    }
    VARDENO_TRACE_T("Connection terminated\n");
}

FltConnection* Connection::Transport()
{
    UserMode::CriticalSectionLock lock(lock_);
    return transport_.get();
}

Common::Error Connection::SendReply(PacketApi::PacketInterface* reply, std::uint32_t replyLength, std::uint64_t messageId)
{
    VARDENO_TRACE_V("Replying: replyLength 0x%x messageId 0x%I64x\n", replyLength, messageId);
    if (reply == nullptr) {
        VARDENO_TRACE_E("Pool allocation for reply packet failed, messageId 0x%I64x\n", messageId);
        return Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure,
                             "Pool allocation for reply packet failed")
            .AddWindowsError(8);
    }
    // The length must match exactly, not just fit: a reply of 0x20 bytes is refused for a
    // replyLength of 0x18 and also for 0x28.
    if (replyLength != reply->GetSize()) {
        VARDENO_TRACE_E("Reply size mismatch 0x%x 0x%x\n", reply->GetSize(), replyLength);
        return Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Reply size mismatch")
            .AddWindowsError(87);
    }
    // Replies of a running connection take no lock; one made while the connect is finishing
    // waits for it.
    FltConnection* transport = connected_.load();
    if (transport == nullptr) {
        transport = Transport();
    }
    if (transport == nullptr) {
        return Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, "Connection already terminated");
    }
    return transport->ReplyMessage(reply->GetPacket(), reply->GetSize(), 0, messageId);
}

Common::Error Connection::PrepareMessageHandler()
{
    VARDENO_TRACE_V("Starting packet handling loop, threadId 0x%x\n", ThreadId());
    return {};
}

void Connection::FinalizeMessageHandler()
{
    VARDENO_TRACE_V("Finished packet handling loop, threadId 0x%x\n", ThreadId());
}

void Connection::HandleMessage(std::uint64_t messageId, std::uint32_t replyLength, std::byte* body,
                               std::uint32_t bodySize, bool* closeRequested)
{
    VARDENO_TRACE_V("HandleMessage messageId 0x%I64x replyLength 0x%x payload %p payloadSize 0x%x\n", messageId,
                    replyLength, body, bodySize);
    *closeRequested = false;
    // Must pass before the body is read as a PacketHeader. A rejected message reaches neither the
    // handler nor SendReply.
    const PacketApi::PacketError error = PacketApi::CheckPacketHeader(std::span<const std::byte>(body, bodySize));
    if (error != PacketApi::PacketError::None) {
        VARDENO_TRACE_E("%s\n", std::string(PacketApi::PacketErrorMessage(error)));
        return;
    }
    const auto& header = *reinterpret_cast<const PacketApi::PacketHeader*>(body);
    VARDENO_TRACE_V("Packet %d messageId %I64u replyLength 0x%x\n", header.Type.Get(), messageId, replyLength);

    std::unique_ptr<PacketApi::PacketInterface> reply;
    try {
        reply = handler_->HandlePacket(std::span(body, Usermode::Minifilter::kMessageBodyArea), closeRequested);
    } catch (...) {
        // Answered as a reply that could not be made.
    }
    // Zero means that no reply is wanted, and whatever the handler returned is dropped. Otherwise
    // a null reply, also after an exception, ends as error 8 from SendReply and is traced.
    if (replyLength != 0) {
        if (const Common::Error sent = SendReply(reply.get(), replyLength, messageId); !sent.IsEmpty()) {
            TraceCommonError("SendReply failure", sent);
            // Decides only which trace line follows; the close request itself is already stored
            // for the caller.
            if (!*closeRequested) {
                return;
            }
        }
    }
    if (*closeRequested) {
        VARDENO_TRACE_V("Connection close requested, exiting loop\n");
    } else {
        VARDENO_TRACE_V("Finished HandleMessage messageId 0x%I64x\n", messageId);
    }
}

}  // namespace Morvane::Kernel::Vardeno::Dll
