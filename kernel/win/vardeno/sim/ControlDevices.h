#pragma once

// The driver's control devices: the control device served under two names, "VardenoControl" and
// "VardenoControl<build>". It answers the framework requests (build number, API control, trace
// switches) itself; product requests go to the handler installed for them (the minifilter's
// request dispatcher, in DriverStandIn).
//
//   ControlDevices driver;                 // build 10061
//   if (driver.Start() != 0) ...            // endpoints under <machine root>/run/
//   ... clients talk to \\.\Global\VardenoControl10061 ...
//   driver.Stop();

#include "platform/device/ControlDeviceServer.h"
#include "kernel/win/vardeno/sim/FrameworkState.h"
#include "kernel/win/vardeno/sim/SimTraceLog.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>
#include <sys/types.h>

namespace Morvane::Platform::DriverSim {

inline constexpr std::uint32_t kDefaultBuildNumber = 10061;
inline constexpr const char* kControlName = "VardenoControl";

// Answers the product requests (those of the product control code).
class ProductRequestHandlerInterface {
public:
    virtual Device::ControlAnswer HandleProductRequest(std::uint32_t requestCode, std::span<const std::byte> input,
                                                       std::uint32_t outputCapacity,
                                                       const Device::PeerCredentials& peer) = 0;

protected:
    ~ProductRequestHandlerInterface() = default;
};

struct ControlDevicesOptions {
    std::uint32_t buildNumber = kDefaultBuildNumber;
    // Users whose processes are served besides the stand-in's own.
    std::vector<uid_t> allowedUsers;
    // The one folder the trace file may go to (Windows form); empty: the driver log folder,
    // %ALLUSERSPROFILE%\Morvane\DriverLogs\.
    std::wstring logFolder;
};

class ControlDevices final : private Device::ControlRequestHandler {
public:
    explicit ControlDevices(ControlDevicesOptions options = {});
    ~ControlDevices();
    ControlDevices(const ControlDevices&) = delete;
    ControlDevices& operator=(const ControlDevices&) = delete;

    // Serves both control endpoints: 0 or the error of the first that could not be served
    // (then neither is).
    std::uint32_t Start();
    // Stops serving; requests being handled finish first.
    void Stop();

    std::uint32_t BuildNumber() const noexcept { return options_.buildNumber; }
    FrameworkState State() const;
    const SimTraceLog& TraceLog() const noexcept { return traceLog_; }

    // The handler of product requests; null refuses them with 1 (invalid function). It must
    // outlive the stand-in's serving.
    void SetProductRequestHandler(ProductRequestHandlerInterface* handler);

    // A line for the stand-in's trace file, at a level of 0 (error) to 3 (verbose).
    void Trace(std::uint32_t level, std::string_view text);

private:
    Device::ControlAnswer HandleControlRequest(const Device::ControlRequest& request) override;
    Device::ControlAnswer HandleFrameworkRequest(std::uint32_t requestCode, std::span<const std::byte> data,
                                                 std::uint32_t outputCapacity);

    ControlDevicesOptions options_;
    SimTraceLog traceLog_;
    Device::ControlDeviceServer genericEndpoint_;
    Device::ControlDeviceServer buildEndpoint_;
    mutable std::mutex mutex_;
    FrameworkState state_;
    ProductRequestHandlerInterface* productHandler_ = nullptr;
};

}  // namespace Morvane::Platform::DriverSim
