/*
 * Packs each driver request into a block on the stack and sends it through the base class, which
 * waits for the answer. Framework requests use one data area for both directions, while product
 * requests have separate input and output. The methods named after a request check the device
 * first and answer kDeviceNotOpen without sending; the two generic senders have no such check and
 * pass on the status they get from below.
 */
#include "kernel/win/framework/usermode/device/DriverApiClient.h"

#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <array>
#include <cstring>

namespace Morvane::Kernel::UserMode {

namespace Error = Platform::Error;

DriverApiClient::~DriverApiClient()
{
    // The base destructor calls Done once more; it then finds no device and just returns
    // kDeviceNotOpen.
    Done();
}

std::uint32_t DriverApiClient::SendFrameworkRequest(std::uint32_t requestCode, std::uint32_t dataSize, void* data)
{
    // The block holds only a pointer to the data, so the caller's memory must stay valid and
    // writable during the call: the answer is written over the same bytes.
    FrameworkRequestBlock block;
    block.requestCode = requestCode;
    block.data = data;
    block.dataSize = dataSize;
    return SendControl(kFrameworkControlCode, &block, sizeof(block));
}

std::uint32_t DriverApiClient::SendRequest(std::uint32_t requestCode, std::uint32_t inputSize, const void* input,
                                           std::uint32_t outputSize, void* output, std::uint32_t* bytesReturned)
{
    ProductRequestBlock block;
    block.requestCode = requestCode;
    block.inputSize = inputSize;
    block.input = input;
    block.outputSize = outputSize;
    block.output = output;
    // The count is stored only when the request succeeds, so after a failure the caller's variable
    // keeps its old value.
    block.bytesReturned = bytesReturned;
    return SendProductRequest(&block);
}

std::uint32_t DriverApiClient::SendSimple(DriverApiRequest request)
{
    if (const std::uint32_t status = CheckDevice(); status != Error::Success) {
        return status;
    }
    // With no data, the request travels as its four code bytes alone: EnableTrace, 19, is sent as
    // 13 00 00 00 in hex.
    return SendFrameworkRequest(static_cast<std::uint32_t>(request), 0, nullptr);
}

std::uint32_t DriverApiClient::GetBuildNumber(std::uint32_t& buildNumber)
{
    if (const std::uint32_t status = CheckDevice(); status != Error::Success) {
        return status;
    }
    // The data area also travels as input, so the driver receives four zero bytes here, and 0
    // remains if it writes nothing.
    std::uint32_t build = 0;
    const std::uint32_t status =
        SendFrameworkRequest(static_cast<std::uint32_t>(DriverApiRequest::GetBuildNumber), sizeof(build), &build);
    buildNumber = build;
    return status;
}

std::uint32_t DriverApiClient::TakeApiControl()
{
    return SendSimple(DriverApiRequest::TakeApiControl);
}

std::uint32_t DriverApiClient::ReturnApiControl()
{
    return SendSimple(DriverApiRequest::ReturnApiControl);
}

std::uint32_t DriverApiClient::EnableTrace()
{
    return SendSimple(DriverApiRequest::EnableTrace);
}

std::uint32_t DriverApiClient::DisableTrace()
{
    return SendSimple(DriverApiRequest::DisableTrace);
}

std::uint32_t DriverApiClient::EnableTraceLevels(std::uint32_t mask)
{
    if (const std::uint32_t status = CheckDevice(); status != Error::Success) {
        return status;
    }
    // The data area is this method's own copy of the mask, so whatever the driver writes there
    // does not reach the caller.
    return SendFrameworkRequest(static_cast<std::uint32_t>(DriverApiRequest::EnableTraceLevels), sizeof(mask), &mask);
}

std::uint32_t DriverApiClient::DisableTraceLevels(std::uint32_t mask)
{
    if (const std::uint32_t status = CheckDevice(); status != Error::Success) {
        return status;
    }
    return SendFrameworkRequest(static_cast<std::uint32_t>(DriverApiRequest::DisableTraceLevels), sizeof(mask), &mask);
}

std::uint32_t DriverApiClient::EnableIoControlSeh()
{
    return SendSimple(DriverApiRequest::EnableIoControlSeh);
}

std::uint32_t DriverApiClient::DisableIoControlSeh()
{
    return SendSimple(DriverApiRequest::DisableIoControlSeh);
}

std::uint32_t DriverApiClient::EnableTraceFile(const std::wstring& folder)
{
    if (const std::uint32_t status = CheckDevice(); status != Error::Success) {
        return status;
    }
    const std::u16string text = u"\\??\\" + Platform::Text::WideToUtf16(folder);
    // One unit is kept for the terminator, leaving 255. The prefix takes 4 of them, so the folder
    // may have up to 251 UTF-16 units; a character outside the basic plane counts as two.
    if (text.size() > kTraceFileFieldUnits - 1) {
        return Error::InvalidParameter;
    }
    // Zero-filling supplies the terminator and clears the rest, which matters because all 512
    // bytes are sent however short the folder is.
    std::array<char16_t, kTraceFileFieldUnits> field{};
    std::memcpy(field.data(), text.data(), text.size() * sizeof(char16_t));
    return SendFrameworkRequest(static_cast<std::uint32_t>(DriverApiRequest::EnableTraceFile), kTraceFileFieldSize,
                                field.data());
}

std::uint32_t DriverApiClient::DisableTraceFile()
{
    return SendSimple(DriverApiRequest::DisableTraceFile);
}

std::uint32_t DriverApiClient::EnableTraceDebugger()
{
    return SendSimple(DriverApiRequest::EnableTraceDebugger);
}

std::uint32_t DriverApiClient::DisableTraceDebugger()
{
    return SendSimple(DriverApiRequest::DisableTraceDebugger);
}

}  // namespace Morvane::Kernel::UserMode
