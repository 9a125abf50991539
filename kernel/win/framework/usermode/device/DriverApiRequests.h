#pragma once

// The requests of a driver's control device: the two I/O control codes, the blocks their input
// carries, the framework's own request codes and the statuses of the client itself.
//
// Stand-in: the device reads the buffers a block points to straight from the caller; over the
// control socket (platform/device) the client sends what the driver would read instead:
//   framework block: input {u32 request code, the data bytes}; the data area is also the output,
//                    so that the driver can fill it (the build number);
//   product block:   input {u32 request code, the input bytes}; output: the output buffer; the
//                    count of bytes returned goes to the block's returned-bytes word, if any.
// Any other control code sends its input block as it is, with no output.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace Morvane::Kernel::UserMode {

// Texts and numbers cross to the device in the host's order, which must be the driver's.
static_assert(std::endian::native == std::endian::little);

// An I/O control code from its device type, function, transfer method and access.
constexpr std::uint32_t MakeControlCode(std::uint32_t deviceType, std::uint32_t function, std::uint32_t method,
                                        std::uint32_t access) noexcept
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr std::uint32_t kDriverDeviceType = 0x8021;
inline constexpr std::uint32_t kMethodNeither = 3;
inline constexpr std::uint32_t kAnyAccess = 0;
inline constexpr std::uint32_t kProductControlCode = MakeControlCode(kDriverDeviceType, 0x901, kMethodNeither, kAnyAccess);
inline constexpr std::uint32_t kFrameworkControlCode = MakeControlCode(kDriverDeviceType, 0x902, kMethodNeither, kAnyAccess);
static_assert(kProductControlCode == 0x80212407 && kFrameworkControlCode == 0x8021240B);

// Statuses of the client itself.
inline constexpr std::uint32_t kDeviceNotOpen = 0xE0000001;
inline constexpr std::uint32_t kDeviceAlreadyOpen = 0xE0000002;

// The framework's own requests.
enum class DriverApiRequest : std::uint32_t {
    GetBuildNumber = 16,       // data: u32 the driver fills with its build number
    TakeApiControl = 17,
    ReturnApiControl = 18,
    EnableTrace = 19,
    DisableTrace = 20,
    EnableTraceLevels = 21,    // data: u32 mask of trace levels
    DisableTraceLevels = 22,   // data: u32 mask of trace levels
    EnableIoControlSeh = 23,
    DisableIoControlSeh = 24,
    EnableTraceFile = 25,      // data: the folder in NT form, UTF-16, in 256 zero-filled units
    DisableTraceFile = 26,
    EnableTraceDebugger = 27,
    DisableTraceDebugger = 28,
};

inline constexpr std::uint32_t kTraceFileFieldUnits = 256;
inline constexpr std::uint32_t kTraceFileFieldSize = kTraceFileFieldUnits * 2;

// The input block of the framework control code (64-bit layout).
struct FrameworkRequestBlock {
    std::uint32_t requestCode = 0;
    std::uint32_t padding1 = 0;
    void* data = nullptr;
    std::uint32_t dataSize = 0;
    std::uint32_t padding2 = 0;
};
static_assert(sizeof(FrameworkRequestBlock) == 24);
static_assert(offsetof(FrameworkRequestBlock, data) == 8 && offsetof(FrameworkRequestBlock, dataSize) == 16);

// The input block of the product control code (64-bit layout).
struct ProductRequestBlock {
    std::uint32_t requestCode = 0;
    std::uint32_t padding1 = 0;
    std::uint32_t inputSize = 0;
    std::uint32_t padding2 = 0;
    const void* input = nullptr;
    std::uint32_t outputSize = 0;
    std::uint32_t padding3 = 0;
    void* output = nullptr;
    std::uint32_t* bytesReturned = nullptr;
};
static_assert(sizeof(ProductRequestBlock) == 48);
static_assert(offsetof(ProductRequestBlock, inputSize) == 8 && offsetof(ProductRequestBlock, input) == 16);
static_assert(offsetof(ProductRequestBlock, outputSize) == 24 && offsetof(ProductRequestBlock, output) == 32);
static_assert(offsetof(ProductRequestBlock, bytesReturned) == 40);

// A request as the device receives it over the control socket: its request code and the data
// (framework) or input (product) bytes that follow it.
struct ReceivedDriverRequest {
    std::uint32_t requestCode = 0;
    std::span<const std::byte> data;
};

inline std::optional<ReceivedDriverRequest> ReadDriverRequest(std::span<const std::byte> input)
{
    if (input.size() < 4) {
        return std::nullopt;
    }
    ReceivedDriverRequest request;
    for (int i = 3; i >= 0; --i) {
        request.requestCode = (request.requestCode << 8) | static_cast<std::uint8_t>(input[i]);
    }
    request.data = input.subspan(4);
    return request;
}

}  // namespace Morvane::Kernel::UserMode
