#pragma once

// The stack-trace record the driver sends (notification type 21). It has a variable size and is
// handed to the client as it arrived, so its layout is part of the library's client interface.

#include "contracts/vardeno/WireFields.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Morvane::Kernel::Vardeno::Dll::Api {

// The fixed part: the 36-byte head and the first 6 bytes of the frame area.
struct StackTraceInfo {
    Wire::U32 Size;  // bytes of the whole record, frames included
    Wire::U16 Version;
    Wire::U16 FrameCount;
    Wire::U32 ThreadId;
    Wire::U32 ProcessId;
    std::array<std::uint8_t, 10> Unused1;
    Wire::U16 Architecture;
    std::array<std::uint8_t, 4> Unused2;
    Wire::U16 Operation;
    Wire::U16 Anomaly;
    std::array<std::uint8_t, 6> FrameAreaStart;
};
static_assert(sizeof(StackTraceInfo) == 42);
static_assert(offsetof(StackTraceInfo, Version) == 4);
static_assert(offsetof(StackTraceInfo, FrameCount) == 6);
static_assert(offsetof(StackTraceInfo, ThreadId) == 8);
static_assert(offsetof(StackTraceInfo, ProcessId) == 12);
static_assert(offsetof(StackTraceInfo, Unused1) == 16);
static_assert(offsetof(StackTraceInfo, Architecture) == 26);
static_assert(offsetof(StackTraceInfo, Unused2) == 28);
static_assert(offsetof(StackTraceInfo, Operation) == 32);
static_assert(offsetof(StackTraceInfo, Anomaly) == 34);
static_assert(offsetof(StackTraceInfo, FrameAreaStart) == 36);

inline constexpr std::uint32_t kStackTraceFixedSize = sizeof(StackTraceInfo);
inline constexpr std::uint32_t kStackTraceFramesOffset = offsetof(StackTraceInfo, FrameAreaStart);

// Each frame entry: u16 NameLength (bytes), u16 NameIsNarrow, then the module's image path.
struct StackFrameHeader {
    Wire::U16 NameLength;
    Wire::U16 NameIsNarrow;  // non-zero: 8-bit characters; 0: UTF-16
};
static_assert(sizeof(StackFrameHeader) == 4);

// The names under which the three indexes are traced; a value outside a table has no name.
inline constexpr std::array<std::string_view, 6> kArchitectureNames = {
    "x86", "x64", "WoW64", "ARM", "ARM64", "Unknown"};
inline constexpr std::array<std::string_view, 8> kOperationNames = {
    "Create thread",
    "Create process",
    "Create section",
    "Create thread handle",
    "Create process handle",
    "Duplicate thread handle",
    "Duplicate process handle",
    "Pre Create File on modification access"};
inline constexpr std::array<std::string_view, 5> kAnomalyNames = {
    "No anomaly", "Full stack included n/a frames", "FPO or shellcode", "Dynamic generated code",
    "Is not analyzed"};

// Anomaly values that make the reply report the trace as anomalous.
constexpr bool IsAnomalous(std::uint16_t anomaly) noexcept
{
    return anomaly >= 1 && anomaly <= 3;
}

}  // namespace Morvane::Kernel::Vardeno::Dll::Api
