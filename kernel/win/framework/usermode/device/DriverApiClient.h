#pragma once

// The client of a driver built on the maker's framework: the framework's own requests (build
// number, API control, trace switches) and the generic product request. Every request method
// answers 0xE0000001 when the device is not open, else the driver's status.

#include "kernel/win/framework/usermode/device/DriverApiRequests.h"
#include "kernel/win/framework/usermode/device/KUserMan.h"

#include <cstdint>
#include <string>

namespace Morvane::Kernel::UserMode {

class DriverApiClient : public KUserMan {
public:
    using KUserMan::KUserMan;
    ~DriverApiClient() override;

    // One framework request with its data area (in and out).
    std::uint32_t SendFrameworkRequest(std::uint32_t requestCode, std::uint32_t dataSize, void* data);
    // One product request; bytesReturned may be null.
    std::uint32_t SendRequest(std::uint32_t requestCode, std::uint32_t inputSize, const void* input,
                              std::uint32_t outputSize, void* output, std::uint32_t* bytesReturned);

    // The build number is handed over whatever the driver answers, but not when the device is
    // not open.
    std::uint32_t GetBuildNumber(std::uint32_t& buildNumber);
    std::uint32_t TakeApiControl();
    std::uint32_t ReturnApiControl();
    std::uint32_t EnableTrace();
    std::uint32_t DisableTrace();
    std::uint32_t EnableTraceLevels(std::uint32_t mask);
    std::uint32_t DisableTraceLevels(std::uint32_t mask);
    std::uint32_t EnableIoControlSeh();
    std::uint32_t DisableIoControlSeh();
    // Sends "\??\" and the folder in a field of 256 UTF-16 units; 87 without sending when it
    // does not fit with its terminator.
    std::uint32_t EnableTraceFile(const std::wstring& folder);
    std::uint32_t DisableTraceFile();
    std::uint32_t EnableTraceDebugger();
    std::uint32_t DisableTraceDebugger();

private:
    std::uint32_t SendSimple(DriverApiRequest request);
};

}  // namespace Morvane::Kernel::UserMode
