#pragma once

// The transport of a port connection: it connects to a driver's communication port, runs a pool
// of worker threads that take turns receiving (ReceiveTurn), hand each message to the message
// handler, and send the handler's replies, each from the worker that made it.
// It knows nothing of what the messages carry.
//
//   Common::Error status;
//   auto transport = FltConnection::Connect(&handler, L"\\VardenoServer10061", &context,
//                                           sizeof(context), 16, status);
//   ... handler.HandleMessage runs on the workers and calls transport->ReplyMessage ...
//   transport->Stop();      // wakes the workers; does not wait for them
//   transport.reset();      // the last owner waits for every worker

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/CriticalSection.h"
#include "kernel/win/vardeno/dll/FltMessage.h"
#include "kernel/win/vardeno/dll/FltMessageHandler.h"
#include "kernel/win/vardeno/dll/ReceiveTurn.h"
#include "kernel/win/vardeno/dll/ThreadPool.h"
#include "platform/filter_port/CommunicationPort.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Morvane::Kernel::Usermode::Minifilter {

class FltConnection final : public UserMode::Threading::ThreadPoolCallback {
public:
    // Connects and starts threadCount workers when status is empty. On failure the status gets
    // code 1 and one of "Connection allocation failed" (E_OUTOFMEMORY), "Invalid io thread count"
    // (E_INVALIDARG), "Flt server connection failed" (the port's HRESULT) or the pool's error,
    // and the result is null.
    static std::shared_ptr<FltConnection> Connect(FltMessageHandler* handler, const std::wstring& portName,
                                                  const void* context, std::uint16_t contextSize,
                                                  std::uint32_t threadCount, Common::Error& status);

    // Stops, then waits for every worker thread. Must not run on a worker.
    ~FltConnection();
    FltConnection(const FltConnection&) = delete;
    FltConnection& operator=(const FltConnection&) = delete;

    // Sends a reply: status, 4 zero bytes and the message id, then the data. "Can't reply
    // message" with the port's HRESULT when it cannot be sent (also once stopped).
    Common::Error ReplyMessage(const void* data, std::uint32_t size, std::uint32_t status, std::uint64_t messageId);

    // Flags the pool and ends the port connection, which wakes every waiting worker; does not
    // wait for them. Calling it again does nothing more.
    void Stop();

    // The worker loop, run once by every pool thread.
    std::uint32_t ThreadPoolRoutine(UserMode::Threading::ThreadPoolInterface* pool) override;

private:
    FltConnection(FltMessageHandler* handler, const std::wstring& portName, const void* context,
                  std::uint16_t contextSize, std::uint32_t threadCount, Common::Error& status);

    void HandleMessage(std::uint32_t receivedBytes, FltMessage& message, bool* closeRequested);

    std::unique_ptr<Platform::FilterPort::CommunicationPortInterface> port_;
    ReceiveTurn receiveTurn_;
    UserMode::CriticalSection lock_;
    std::unique_ptr<UserMode::Threading::ThreadPool> pool_;
    FltMessageHandler* handler_;
};

}  // namespace Morvane::Kernel::Usermode::Minifilter
