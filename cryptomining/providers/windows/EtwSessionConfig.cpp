/*
 * Holds the settings of one trace session and turns them into a single contiguous block of memory.
 * The constructor only stores and converts values; BuildProperties then allocates and fills the
 * block, and Properties and PropertiesSize hand it out. Every build starts from the same stored
 * settings, so a rebuild does not depend on what was written into the earlier block.
 */
#include "cryptomining/providers/windows/EtwSessionConfig.h"

#include "common/logging/Logger.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <cstring>
#include <new>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {
namespace {

namespace Trace = Platform::Trace;

std::uint32_t ClockTypeOf(int clockKind)
{
    switch (clockKind) {
    case 1:
        return 2;
    case 2:
        return 3;
    default:
        return 1;
    }
}

}  // namespace

// name16_ is converted from name_, not from the moved-from parameter, so name_ must stay declared
// before name16_ in the class.
EtwSessionConfig::EtwSessionConfig(std::wstring name, const Trace::TraceGuid& guid, int clockKind,
                                   std::uint32_t bufferSizeKb, std::uint32_t minimumBuffers, std::uint32_t flushSeconds)
    : name_(std::move(name)),
      name16_(Platform::Text::WideToUtf16(name_)),
      guid_(guid),
      clockType_(ClockTypeOf(clockKind)),
      bufferSizeKb_(bufferSizeKb),
      minimumBuffers_(minimumBuffers),
      flushSeconds_(flushSeconds)
{
}

// The pointer reaches into the owned block, so a successful BuildProperties leaves earlier results
// dangling; fetch it again after a build.
Trace::EventTraceProperties* EtwSessionConfig::Properties() const
{
    return reinterpret_cast<Trace::EventTraceProperties*>(properties_.get());
}

std::uint32_t EtwSessionConfig::BuildProperties()
{
    const std::size_t size = sizeof(Trace::EventTraceProperties) + 2 * (name16_.size() + 1);
    // Rounded up to whole 8-byte words: 130 bytes take 17 words, or 136 bytes. The trailing ()
    // zeroes them, so the room behind the record starts as zeros.
    std::unique_ptr<std::uint64_t[]> block(new (std::nothrow) std::uint64_t[(size + 7) / 8]());
    if (!block) {
        LOG_ERROR << "Failed to allocate memory for event trace properties.";
        return Platform::Error::OutOfMemory;
    }
    Trace::EventTraceProperties properties;
    properties.Wnode.BufferSize = static_cast<std::uint32_t>(size);
    properties.Wnode.Guid = guid_;
    properties.Wnode.Flags = Trace::kWnodeFlagTracedGuid;
    properties.Wnode.ClientContext = clockType_;
    properties.LogFileMode = Trace::kLogFileModeRealTime;
    properties.FlushTimer = flushSeconds_;
    properties.BufferSize = bufferSizeKb_;
    properties.MinimumBuffers = minimumBuffers_;
    properties.MaximumBuffers = minimumBuffers_ + 20;
    properties.LogFileNameOffset = 0;
    properties.LoggerNameOffset = sizeof(Trace::EventTraceProperties);
    properties.EnableFlags = 0;
    std::memcpy(block.get(), &properties, sizeof(properties));
    properties_ = std::move(block);
    propertiesSize_ = size;
    return 0;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
