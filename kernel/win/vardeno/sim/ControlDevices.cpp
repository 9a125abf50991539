/*
 * Answers control requests that arrive at two endpoints, one with a fixed name and one with the
 * build number appended. Both lead to HandleControlRequest, which parses the request, changes the
 * framework state itself or passes the request to the installed product handler, and then traces
 * the outcome. The two endpoints share one state and one trace log, so a switch set through one
 * name holds for the other. mutex_ guards the state and the handler pointer; it must not be held
 * when Trace is called or a product request is handled.
 */
#include "kernel/win/vardeno/sim/ControlDevices.h"

#include "kernel/win/framework/usermode/device/DriverApiRequests.h"
#include "platform/environment/Environment.h"
#include "platform/errors/Win32Error.h"

#include <cstdio>
#include <string>

namespace Morvane::Platform::DriverSim {

namespace {

using Morvane::Kernel::UserMode::DriverApiRequest;
using Morvane::Kernel::UserMode::kFrameworkControlCode;
using Morvane::Kernel::UserMode::kProductControlCode;
using Morvane::Kernel::UserMode::kTraceFileFieldSize;
using Morvane::Kernel::UserMode::ReadDriverRequest;

std::wstring DefaultLogFolder()
{
    return Environment::ExpandStrings(L"%ALLUSERSPROFILE%\\Morvane\\DriverLogs\\");
}

// Reads little-endian from the highest byte down: 78 56 34 12 becomes 0x12, 0x1234, 0x123456 and
// then 0x12345678. The span must hold at least four bytes; the callers check for exactly four.
std::uint32_t ReadU32(std::span<const std::byte> data)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(data[i]);
    }
    return value;
}

std::u16string ReadFieldText(std::span<const std::byte> field)
{
    std::u16string text;
    // Joins byte pairs into little-endian UTF-16 units and stops at the first zero unit or the end
    // of the field, so a full field needs no terminator. The bytes 43 00 3A 00 00 00 give "C:".
    for (std::size_t i = 0; i + 1 < field.size(); i += 2) {
        const auto unit = static_cast<char16_t>(static_cast<std::uint8_t>(field[i]) |
                                                (static_cast<std::uint8_t>(field[i + 1]) << 8));
        if (unit == u'\0') {
            break;
        }
        text.push_back(unit);
    }
    return text;
}

std::string DescribeRequest(const Device::ControlRequest& request, std::uint32_t requestCode, std::uint32_t status)
{
    // With 32-bit values the longest line is 81 characters, so it fits; snprintf would cut off
    // anything longer.
    char text[96];
    std::snprintf(text, sizeof(text), "Control request 0x%X/%u from process %d: status %u", request.ioControlCode,
                  requestCode, static_cast<int>(request.peer.pid), status);
    return text;
}

Device::ControlAnswer StatusOnly(std::uint32_t status)
{
    return Device::ControlAnswer{status, 0, {}};
}

}  // namespace

// traceLog_ is built from options_, so options_ must stay declared before it in the class.
ControlDevices::ControlDevices(ControlDevicesOptions options)
    : options_(std::move(options)), traceLog_(options_.logFolder.empty() ? DefaultLogFolder() : options_.logFolder)
{
}

// The endpoints are declared before mutex_ and state_ and would be destroyed after them, so
// serving has to end here, while a request in progress can still use both.
ControlDevices::~ControlDevices()
{
    Stop();
}

std::uint32_t ControlDevices::Start()
{
    Device::ControlServerOptions serverOptions;
    serverOptions.allowedUsers = options_.allowedUsers;
    if (!serverOptions.allowedUsers.empty()) {
        serverOptions.endpointMode = 0666;  // the peer check decides who is served
    }
    if (const std::uint32_t status = genericEndpoint_.Start(kControlName, *this, serverOptions);
        status != Error::Success) {
        return status;
    }
    const std::string buildName = kControlName + std::to_string(options_.buildNumber);
    if (const std::uint32_t status = buildEndpoint_.Start(buildName, *this, serverOptions); status != Error::Success) {
        // Takes the first endpoint down again, so a failed Start leaves neither name served.
        genericEndpoint_.Stop();
        return status;
    }
    return Error::Success;
}

void ControlDevices::Stop()
{
    genericEndpoint_.Stop();
    buildEndpoint_.Stop();
}

FrameworkState ControlDevices::State() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

void ControlDevices::SetProductRequestHandler(ProductRequestHandlerInterface* handler)
{
    // A request that has already copied the old pointer still calls it; setting null does not wait
    // for such a request.
    std::lock_guard lock(mutex_);
    productHandler_ = handler;
}

void ControlDevices::Trace(std::uint32_t level, std::string_view text)
{
    // State() takes mutex_, which is not recursive, so a caller that holds it would deadlock. This
    // is why framework requests are traced in HandleControlRequest, after HandleFrameworkRequest
    // has released the lock.
    traceLog_.Write(State(), level, text);
}

Device::ControlAnswer ControlDevices::HandleControlRequest(const Device::ControlRequest& request)
{
    const auto received = ReadDriverRequest(request.input);
    Device::ControlAnswer answer;
    if (!received) {
        answer = StatusOnly(Error::InvalidParameter);
    } else if (request.ioControlCode == kFrameworkControlCode) {
        answer = HandleFrameworkRequest(received->requestCode, received->data, request.outputCapacity);
    } else if (request.ioControlCode == kProductControlCode) {
        ProductRequestHandlerInterface* handler = nullptr;
        bool holdsControl = false;
        {
            // Pointer and flag are read together, then the lock is released before the handler is
            // called, so that a slow product request does not hold up others and the handler can
            // call State or Trace.
            std::lock_guard lock(mutex_);
            handler = productHandler_;
            holdsControl = state_.holdsApiControl;
        }
        // Checked before the handler, so without API control the answer is NotReady even when no
        // handler is installed.
        if (!holdsControl) {
            answer = StatusOnly(Error::NotReady);
        } else if (handler == nullptr) {
            answer = StatusOnly(Error::InvalidFunction);
        } else {
            answer = handler->HandleProductRequest(received->requestCode, received->data, request.outputCapacity,
                                                   request.peer);
        }
    } else {
        answer = StatusOnly(Error::InvalidFunction);
    }
    // Traced after the request has taken effect, so the log is given the new state: a request that
    // changes the trace switches is itself judged by the changed ones. An unreadable request is
    // shown with code 0.
    Trace(2, DescribeRequest(request, received ? received->requestCode : 0, answer.status));
    return answer;
}

Device::ControlAnswer ControlDevices::HandleFrameworkRequest(std::uint32_t requestCode, std::span<const std::byte> data,
                                                              std::uint32_t outputCapacity)
{
    std::lock_guard lock(mutex_);
    switch (static_cast<DriverApiRequest>(requestCode)) {
    case DriverApiRequest::GetBuildNumber: {
        if (data.size() != 4 || outputCapacity < 4) {
            return StatusOnly(Error::InvalidParameter);
        }
        Device::ControlAnswer answer{Error::Success, 4, std::vector<std::byte>(4)};
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first: build 10061 is 0x274D and goes out as 4D 27 00 00.
            answer.output[i] = static_cast<std::byte>(options_.buildNumber >> (8 * i));
        }
        return answer;
    }
    case DriverApiRequest::TakeApiControl:
        // A single flag, not a count or an owner: taking control twice needs one return, and a
        // return from one client ends it for all.
        state_.holdsApiControl = true;
        return StatusOnly(Error::Success);
    case DriverApiRequest::ReturnApiControl:
        state_.holdsApiControl = false;
        return StatusOnly(Error::Success);
    case DriverApiRequest::EnableTrace:
        state_.traceEnabled = true;
        return StatusOnly(Error::Success);
    case DriverApiRequest::DisableTrace:
        state_.traceEnabled = false;
        return StatusOnly(Error::Success);
    case DriverApiRequest::EnableTraceLevels:
        if (data.size() != 4) {
            return StatusOnly(Error::InvalidParameter);
        }
        // The data is a bit mask added to the levels in force. From 1, enabling 6 gives 7, and
        // disabling 2 then leaves 5.
        state_.traceLevels |= ReadU32(data);
        return StatusOnly(Error::Success);
    case DriverApiRequest::DisableTraceLevels:
        if (data.size() != 4) {
            return StatusOnly(Error::InvalidParameter);
        }
        state_.traceLevels &= ~ReadU32(data);
        return StatusOnly(Error::Success);
    case DriverApiRequest::EnableIoControlSeh:
        state_.ioControlSeh = true;
        return StatusOnly(Error::Success);
    case DriverApiRequest::DisableIoControlSeh:
        state_.ioControlSeh = false;
        return StatusOnly(Error::Success);
    case DriverApiRequest::EnableTraceFile: {
        if (data.size() != kTraceFileFieldSize) {
            return StatusOnly(Error::InvalidParameter);
        }
        const std::uint32_t status = traceLog_.Enable(ReadFieldText(data));
        // A failed Enable reports its status and leaves the flag as it was.
        if (status == Error::Success) {
            state_.traceFileEnabled = true;
        }
        return StatusOnly(status);
    }
    case DriverApiRequest::DisableTraceFile:
        traceLog_.Disable();
        state_.traceFileEnabled = false;
        return StatusOnly(Error::Success);
    case DriverApiRequest::EnableTraceDebugger:
        state_.traceDebugger = true;
        return StatusOnly(Error::Success);
    case DriverApiRequest::DisableTraceDebugger:
        state_.traceDebugger = false;
        return StatusOnly(Error::Success);
    }
    // Reached by request codes that match no case above.
    return StatusOnly(Error::InvalidFunction);
}

}  // namespace Morvane::Platform::DriverSim
