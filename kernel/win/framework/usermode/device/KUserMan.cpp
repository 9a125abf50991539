/*
 * Owns the connection to a driver's control device and carries requests over it. The constructor
 * only builds the path; Init opens the device, SendControl uses it and Done closes it, after which
 * Init may open it again. The shared handle is guarded by deviceMutex_: senders copy it under the
 * lock and work without the lock, so a slow request does not hold up others or Done. TransferOf
 * flattens a block of pointers into the input bytes and output area that the device call takes.
 */
#include "kernel/win/framework/usermode/device/KUserMan.h"

#include "kernel/win/framework/usermode/device/DriverApiRequests.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/framework/usermode/objects/KEvent.h"
#include "platform/device/ControlDeviceHandle.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <cstring>
#include <vector>

namespace Morvane::Kernel {

namespace Error = Platform::Error;
using UserMode::FrameworkRequestBlock;
using UserMode::ProductRequestBlock;

namespace {

// Suffix 0 stands for no suffix: "Dev" with 3 gives "Dev3", with 0 it stays "Dev".
std::wstring ControlNameWithSuffix(const std::wstring& name, std::uint32_t suffix)
{
    return suffix == 0 ? name : name + std::to_wstring(suffix);
}

// What the driver would read through a block, as it travels to the device: the input bytes
// and the area the driver may write.
struct Transfer {
    // This is a copy made for the request, whereas output and bytesReturned point into the
    // caller's memory, which must stay valid until the request ends.
    std::vector<std::byte> input;
    std::span<std::byte> output;
    std::uint32_t* bytesReturned = nullptr;
};

// Writes the code with its lowest byte first, then the data: code 16 with 4 data bytes gives 8
// bytes starting 10 00 00 00 in hex. Null data counts as empty whatever size says, in the
// allocation as well as in the copy.
std::vector<std::byte> CodeFollowedBy(std::uint32_t code, const void* data, std::uint32_t size)
{
    std::vector<std::byte> bytes(4 + (data != nullptr ? size : 0));
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::byte>(code >> (8 * i));
    }
    if (data != nullptr && size != 0) {
        std::memcpy(bytes.data() + 4, data, size);
    }
    return bytes;
}

// A block is unpacked only when both its code and its size match; a known code with another size
// is sent as raw bytes with no output. The unpacked cases need a non-null block, while in the raw
// case null gives an empty input.
Transfer TransferOf(std::uint32_t ioControlCode, const void* block, std::uint32_t blockSize)
{
    Transfer transfer;
    if (ioControlCode == UserMode::kFrameworkControlCode && blockSize == sizeof(FrameworkRequestBlock)) {
        FrameworkRequestBlock request;
        std::memcpy(&request, block, sizeof(request));
        transfer.input = CodeFollowedBy(request.requestCode, request.data, request.dataSize);
        if (request.data != nullptr) {
            // The same memory that was copied into the input, so the driver's answer replaces the
            // request data.
            transfer.output = std::span(static_cast<std::byte*>(request.data), request.dataSize);
        }
    } else if (ioControlCode == UserMode::kProductControlCode && blockSize == sizeof(ProductRequestBlock)) {
        ProductRequestBlock request;
        std::memcpy(&request, block, sizeof(request));
        transfer.input = CodeFollowedBy(request.requestCode, request.input, request.inputSize);
        if (request.output != nullptr) {
            transfer.output = std::span(static_cast<std::byte*>(request.output), request.outputSize);
        }
        transfer.bytesReturned = request.bytesReturned;
    } else if (block != nullptr) {
        const auto* bytes = static_cast<const std::byte*>(block);
        transfer.input.assign(bytes, bytes + blockSize);
    }
    return transfer;
}

}  // namespace

KUserMan::KUserMan(const std::wstring& controlName, std::uint32_t suffix, bool overlapped)
    : KContainer(kControlDeviceObjectType), overlapped_(overlapped)
{
    KString name(ControlNameWithSuffix(controlName, suffix));
    name.ToNarrow();
    // For name "Dev" and suffix 2 the path is \\.\Global\Dev2. The fallback to "" keeps a null
    // pointer away from %s.
    devicePath_.Format("\\\\.\\Global\\%s", name.NarrowText() != nullptr ? name.NarrowText() : "");
}

KUserMan::~KUserMan()
{
    // Qualified, since overrides in derived classes can no longer run at this point. After an
    // earlier Done it finds no device and changes nothing.
    KUserMan::Done();
}

// Opens nothing itself: it hands out a copy of the current handle, null when the device is closed.
// That copy keeps the object alive even if Done runs meanwhile.
std::shared_ptr<Platform::Device::ControlDeviceHandle> KUserMan::OpenDevice() const
{
    std::lock_guard lock(deviceMutex_);
    return device_;
}

// The answer can be outdated as soon as it is returned, which is why SendControl looks at the
// device again.
std::uint32_t KUserMan::CheckDevice() const
{
    return OpenDevice() ? Error::Success : UserMode::kDeviceNotOpen;
}

std::uint32_t KUserMan::Init()
{
    // Held until the open has finished, so two simultaneous calls cannot both open the device; the
    // later one gets kDeviceAlreadyOpen.
    std::lock_guard lock(deviceMutex_);
    if (device_) {
        return UserMode::kDeviceAlreadyOpen;
    }
    const std::string path(DevicePath());
    const std::wstring widePath = Platform::Text::Utf8ToWide(path);
    std::uint32_t status = Error::Success;
    std::shared_ptr<Platform::Device::ControlDeviceHandle> device =
        Platform::Device::ControlDeviceHandle::Open(path, overlapped_, status);
    if (!device) {
        VARDENO_TRACE_AS("KUserMan::Init", 0, "E", L"Failed to open control device '%s': status %u\n", widePath,
                         status);
        return status;
    }
    VARDENO_TRACE_AS("KUserMan::Init", 2, "T", L"Control device '%s' handle=%u\n", widePath,
                     static_cast<std::uint32_t>(device->NativeHandle()));
    // Set only after a successful open, so a failed Init leaves the object closed and can be
    // repeated.
    device_ = std::move(device);
    return Error::Success;
}

std::uint32_t KUserMan::Done()
{
    std::shared_ptr<Platform::Device::ControlDeviceHandle> device;
    {
        std::lock_guard lock(deviceMutex_);
        // Taking the handle out under the lock lets just one of several simultaneous calls close
        // it, and new requests already find no device. The close itself runs outside the lock.
        device.swap(device_);
    }
    if (!device) {
        return UserMode::kDeviceNotOpen;
    }
    const auto handle = static_cast<std::uint32_t>(device->NativeHandle());
    // Requests in flight keep the object; closing it ends their wait.
    device->Close();
    device.reset();
    VARDENO_TRACE_AS("KUserMan::Done", 2, "T", L"Control device handle %u has been closed\n", handle);
    return Error::Success;
}

std::uint32_t KUserMan::SendProductRequest(const void* block)
{
    // The size is fixed here, so block must point to a complete ProductRequestBlock.
    return SendControl(UserMode::kProductControlCode, block, sizeof(ProductRequestBlock));
}

std::uint32_t KUserMan::SendControl(std::uint32_t ioControlCode, const void* block, std::uint32_t blockSize)
{
    const std::shared_ptr<Platform::Device::ControlDeviceHandle> device = OpenDevice();
    if (!device) {
        return Error::InvalidHandle;
    }
    Transfer transfer = TransferOf(ioControlCode, block, blockSize);
    std::uint32_t bytesReturned = 0;
    std::uint32_t status = Error::Success;
    if (!overlapped_) {
        status = device->Control(ioControlCode, transfer.input, transfer.output, &bytesReturned);
    } else {
        // Each request waits on an event of its own.
        KEvent completed(true);
        Platform::Device::ControlDeviceHandle::Completion result;
        status = device->ControlAsync(ioControlCode, transfer.input, transfer.output,
                                       [&](const Platform::Device::ControlDeviceHandle::Completion& completion) {
                                           // The result is stored before the signal, so that the
                                           // waiting thread finds it complete.
                                           result = completion;
                                           completed.Signal();
                                       });
        // Only a pending request is waited for; any other status is final at once.
        if (status == Error::IoPending) {
            status = completed.Wait(kInfiniteWait);
            // A failed wait keeps its own status; otherwise the status of the completed request
            // takes its place.
            if (status == Error::Success) {
                status = result.status;
                bytesReturned = result.bytesReturned;
            }
        }
    }
    // Framework blocks have no such pointer, so their count is dropped.
    if (transfer.bytesReturned != nullptr && status == Error::Success) {
        *transfer.bytesReturned = bytesReturned;
    }
    return status;
}

}  // namespace Morvane::Kernel
