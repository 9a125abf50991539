#pragma once

// The client of a driver's control device "\\.\Global\<control name>": opens and closes the
// device and sends one request at a time, synchronously or overlapped (then several threads may
// send at once, each request waiting on its own event).
//
// Any thread may open, close and send at once: a request takes its own reference to the open
// device, so closing never frees what a request in flight uses. Done closes the device at once:
// requests waiting for their answer complete with 995 (aborted), later ones fail with 6.

#include "kernel/win/framework/usermode/objects/KContainer.h"
#include "kernel/win/framework/usermode/objects/KString.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Morvane::Platform::Device {
class ControlDeviceHandle;
}

namespace Morvane::Kernel {

// The object type of control-device clients.
inline constexpr std::uint32_t kControlDeviceObjectType = 2;

class KUserMan : public KContainer {
public:
    // The control name is followed by the suffix in decimal unless the suffix is 0. The device
    // is not opened yet.
    KUserMan(const std::wstring& controlName, std::uint32_t suffix, bool overlapped);
    // Closes an open device.
    ~KUserMan() override;

    // 0 when the device is open, else 0xE0000001.
    virtual std::uint32_t CheckDevice() const;
    // Opens the device: 0, 0xE0000002 when already open, or the error of the open (2 when no
    // such device is served).
    virtual std::uint32_t Init();
    // Closes the device: 0, or 0xE0000001 when it is not open.
    virtual std::uint32_t Done();
    // SendControl with the product control code and the 48-byte block.
    virtual std::uint32_t SendProductRequest(const void* block);

    // Sends one request: 0, or the device's or the system's error (6 when the device is not
    // open).
    std::uint32_t SendControl(std::uint32_t ioControlCode, const void* block, std::uint32_t blockSize);

    // The narrow device path, "\\.\Global\<control name>".
    std::string_view DevicePath() const noexcept { return devicePath_.NarrowView(); }
    bool IsOverlapped() const noexcept { return overlapped_; }

private:
    bool overlapped_;
    KString devicePath_;
    // The open device; each request holds a reference of its own while it runs.
    std::shared_ptr<Platform::Device::ControlDeviceHandle> OpenDevice() const;

    mutable std::mutex deviceMutex_;  // guards device_ (never held while a request runs)
    std::shared_ptr<Platform::Device::ControlDeviceHandle> device_;
};

}  // namespace Morvane::Kernel
