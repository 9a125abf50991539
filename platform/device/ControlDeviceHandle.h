#pragma once

// An open control device: the client side of a control-device socket. Requests carry an I/O
// control code, input bytes and room for output bytes; the device answers each with a Win32
// status, the bytes it returns and the count of them.
//
//   std::uint32_t status = 0;
//   auto device = ControlDeviceHandle::Open("\\\\.\\Global\\VardenoControl10061", true, status);
//   std::uint32_t build = 0;
//   status = device->Control(code, input, std::as_writable_bytes(std::span(&build, 1)), nullptr);
//
// Stand-in: a Windows control device is a kernel object answering DeviceIoControl; here it is a
// SOCK_SEQPACKET socket under <machine root>/run, one request and one answer per message.
//
// Any number of threads may send requests at once; each gets its own answer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

namespace Morvane::Platform::Device {

class ControlDeviceHandle {
public:
    struct Completion {
        std::uint32_t status = 0;
        std::uint32_t bytesReturned = 0;
    };
    using CompletionCallback = std::function<void(const Completion&)>;

    // Opens "\\.\Global\NAME". On failure nothing, and the status: 2 when no device of that
    // name is being served (no endpoint, or one nobody listens on), 123 for a malformed name,
    // 5 when the run folder or the serving process's user cannot be trusted (neither root nor
    // the caller's user).
    static std::unique_ptr<ControlDeviceHandle> Open(std::string_view devicePath, bool overlapped,
                                                     std::uint32_t& status);
    ~ControlDeviceHandle();
    ControlDeviceHandle(const ControlDeviceHandle&) = delete;
    ControlDeviceHandle& operator=(const ControlDeviceHandle&) = delete;

    bool IsOverlapped() const noexcept { return overlapped_; }
    // The socket, for traces.
    int NativeHandle() const noexcept { return socket_.load(); }

    // Sends one request and waits for its answer: the device's status. The device writes at
    // most output.size() bytes to the start of output; bytesReturned (when not null) gets its
    // count.
    std::uint32_t Control(std::uint32_t ioControlCode, std::span<const std::byte> input,
                          std::span<std::byte> output, std::uint32_t* bytesReturned);

    // Only for handles opened overlapped: 997 (pending) when the request is on its way; `done`
    // then runs once, on the handle's own thread, after the output has been written, and the
    // buffers must stay valid until then. Any other status: nothing was sent and `done` is not
    // called.
    std::uint32_t ControlAsync(std::uint32_t ioControlCode, std::span<const std::byte> input,
                               std::span<std::byte> output, CompletionCallback done);

    // Closes the device; requests still waiting complete with 995 (aborted), later ones fail
    // with 6. Any thread but a `done` may close while others send. Not from `done`.
    void Close();

private:
    struct Pending {
        std::span<std::byte> output;
        CompletionCallback done;
    };

    ControlDeviceHandle(int socket, bool overlapped);
    std::uint32_t Submit(std::uint32_t ioControlCode, std::span<const std::byte> input,
                         std::span<std::byte> output, CompletionCallback done);
    void ReadAnswers();
    void FailPending(std::uint32_t status);

    std::atomic<int> socket_;  // -1 once closed; closed only under sendMutex_
    const bool overlapped_;
    std::atomic<bool> broken_{false};
    std::atomic<std::uint64_t> nextId_{1};
    std::mutex sendMutex_;
    std::mutex synchronousMutex_;  // a synchronous handle carries one request at a time
    std::mutex pendingMutex_;
    std::map<std::uint64_t, Pending> pending_;
    std::mutex closeMutex_;
    std::thread reader_;
};

}  // namespace Morvane::Platform::Device
