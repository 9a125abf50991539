#pragma once

// The configuration of the service's trace session and the properties block built from it: one
// EventTraceProperties record followed by room for the session name with its terminator.

#include "platform/trace/TraceTypes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class EtwSessionConfig {
public:
    // Clock kind 0 gives clock type 1 (performance counter), 1 gives 2 (system time), 2 gives 3
    // (CPU cycle counter); any other kind gives 1. The maximum buffers are always minimum + 20.
    EtwSessionConfig(std::wstring name, const Platform::Trace::TraceGuid& guid, int clockKind,
                     std::uint32_t bufferSizeKb, std::uint32_t minimumBuffers, std::uint32_t flushSeconds);

    // Replaces the properties block with a freshly filled one: 0, or 14 when it cannot be
    // allocated (the previous block then stays).
    std::uint32_t BuildProperties();

    const std::wstring& Name() const { return name_; }
    const std::u16string& Name16() const { return name16_; }
    std::uint32_t ClockType() const { return clockType_; }
    // Null until first built.
    Platform::Trace::EventTraceProperties* Properties() const;
    std::size_t PropertiesSize() const { return propertiesSize_; }

private:
    std::wstring name_;
    std::u16string name16_;
    Platform::Trace::TraceGuid guid_;
    std::uint32_t clockType_;
    std::uint32_t bufferSizeKb_;
    std::uint32_t minimumBuffers_;
    std::uint32_t flushSeconds_;
    std::unique_ptr<std::uint64_t[]> properties_;  // 8-byte aligned storage of the block
    std::size_t propertiesSize_ = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
