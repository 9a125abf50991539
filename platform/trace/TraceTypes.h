#pragma once

// The records of the trace bus, the stand-in for Event Tracing for Windows: provider GUIDs, the
// session properties block, the consumer's log-file record, event records with their
// self-describing property descriptions, and the event information that the data-helper calls
// write. Layouts and flag values are those the trace consumers of this system rely on; the names
// of fields follow the names those consumers use.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Trace {

struct TraceGuid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend bool operator==(const TraceGuid&, const TraceGuid&) = default;
};

// "1C95126E-7EEA-49A9-A3FE-A378B03DDB4D", with or without braces, any letter case.
std::optional<TraceGuid> ParseTraceGuid(std::string_view text);
std::string FormatTraceGuid(const TraceGuid& guid);  // upper case, no braces

using TraceHandle = std::uint64_t;
inline constexpr TraceHandle kInvalidTraceHandle = ~TraceHandle{0};

// Status codes (Win32 numbering) of the trace calls.
inline constexpr std::uint32_t kTraceFileNotFound = 2;
inline constexpr std::uint32_t kTraceAccessDenied = 5;
inline constexpr std::uint32_t kTraceInvalidHandle = 6;
inline constexpr std::uint32_t kTraceInvalidParameter = 87;
inline constexpr std::uint32_t kTraceInsufficientBuffer = 122;
inline constexpr std::uint32_t kTraceAlreadyExists = 183;
inline constexpr std::uint32_t kTraceNotFound = 1168;
inline constexpr std::uint32_t kTraceNoSystemResources = 1450;
inline constexpr std::uint32_t kTraceInstanceNotFound = 4201;
inline constexpr std::uint32_t kTraceClosePending = 7007;

inline constexpr std::uint32_t kTraceControlStop = 1;
inline constexpr std::uint32_t kProviderControlDisable = 0;
inline constexpr std::uint32_t kProviderControlEnable = 1;
inline constexpr std::uint32_t kLogFileModeRealTime = 0x100;
inline constexpr std::uint32_t kProcessTraceModeRealTime = 0x100;
inline constexpr std::uint32_t kProcessTraceModeEventRecord = 0x10000000;
inline constexpr std::uint32_t kWnodeFlagTracedGuid = 0x20000;

struct WnodeHeader {
    std::uint32_t BufferSize = 0;
    std::uint32_t ProviderId = 0;
    std::uint64_t HistoricalContext = 0;
    std::int64_t TimeStamp = 0;
    TraceGuid Guid;
    std::uint32_t ClientContext = 0;
    std::uint32_t Flags = 0;
};
static_assert(sizeof(WnodeHeader) == 48);

// The session properties; the session name follows the record at LoggerNameOffset.
struct EventTraceProperties {
    WnodeHeader Wnode;
    std::uint32_t BufferSize = 0;
    std::uint32_t MinimumBuffers = 0;
    std::uint32_t MaximumBuffers = 0;
    std::uint32_t MaximumFileSize = 0;
    std::uint32_t LogFileMode = 0;
    std::uint32_t FlushTimer = 0;
    std::uint32_t EnableFlags = 0;
    std::int32_t AgeLimit = 0;
    std::uint32_t NumberOfBuffers = 0;
    std::uint32_t FreeBuffers = 0;
    std::uint32_t EventsLost = 0;
    std::uint32_t BuffersWritten = 0;
    std::uint32_t LogBuffersLost = 0;
    std::uint32_t RealTimeBuffersLost = 0;
    std::uint64_t LoggerThreadId = 0;
    std::uint32_t LogFileNameOffset = 0;
    std::uint32_t LoggerNameOffset = 0;
};
static_assert(sizeof(EventTraceProperties) == 120);

inline constexpr std::uint16_t kEventHeaderFlagStringOnly = 0x4;

struct TraceEventDescriptor {
    std::uint16_t Id = 0;
    std::uint8_t Version = 0;
    std::uint8_t Level = 0;
    std::uint64_t Keyword = 0;
};

struct TraceEventHeader {
    std::uint16_t Flags = 0;
    std::uint32_t ProcessId = 0;
    TraceGuid ProviderId;
    TraceEventDescriptor EventDescriptor;
};

// Property flags of a description.
inline constexpr std::uint32_t kPropertyStruct = 0x1;
inline constexpr std::uint32_t kPropertyParamCount = 0x4;

// In-types and out-types that have a meaning to the bus.
inline constexpr std::uint16_t kInTypeUnicodeString = 1;
inline constexpr std::uint16_t kInTypeInt32 = 7;
inline constexpr std::uint16_t kInTypeUInt16 = 6;
inline constexpr std::uint16_t kInTypeUInt32 = 8;
inline constexpr std::uint16_t kInTypeBinary = 14;
inline constexpr std::uint16_t kOutTypeIPv4 = 20;
inline constexpr std::uint16_t kOutTypePort = 22;

// How one property of an event is described and where its bytes lie in the user data. A
// structure (kPropertyStruct) names its members by index range and has no bytes of its own.
struct PropertyDescription {
    std::u16string name;
    std::uint32_t flags = 0;
    std::uint16_t inType = 0;
    std::uint16_t outType = 0;
    std::uint16_t count = 1;
    std::uint16_t structStartIndex = 0;
    std::uint16_t numOfStructMembers = 0;
    std::uint32_t dataOffset = 0;
    std::uint32_t dataSize = 0;
};

// The description of one event: all properties, the top-level ones first.
struct EventDescription {
    std::uint32_t decodingSource = 0;  // 0: described by a manifest
    std::uint32_t topLevelPropertyCount = 0;
    std::vector<PropertyDescription> properties;
};

// An event as the consumer callback receives it. Valid for the duration of the callback.
struct EventRecord {
    TraceEventHeader EventHeader;
    std::uint16_t UserDataLength = 0;
    const void* UserData = nullptr;
    void* UserContext = nullptr;
    const EventDescription* Description = nullptr;  // what the data-helper calls decode by
};

using EventRecordCallbackFunction = void (*)(const EventRecord* record);

// The consumer's record for OpenTrace.
struct EventTraceLogfile {
    const char16_t* LoggerName = nullptr;
    const char16_t* LogFileName = nullptr;
    std::uint32_t ProcessTraceMode = 0;
    EventRecordCallbackFunction EventRecordCallback = nullptr;
    void* Context = nullptr;
};

// What TdhGetEventInformation writes: this header, PropertyCount EventPropertyInfo records right
// after it, then the property names as terminated UTF-16 strings (NameOffset counts from the
// start of the header).
struct EventPropertyInfo {
    std::uint32_t Flags = 0;
    std::uint32_t NameOffset = 0;
    struct {
        std::uint16_t InType = 0;
        std::uint16_t OutType = 0;
    } nonStructType;
    struct {
        std::uint16_t StructStartIndex = 0;
        std::uint16_t NumOfStructMembers = 0;
    } structType;
    std::uint16_t count = 0;
    std::uint16_t length = 0;
};

struct TraceEventInfo {
    TraceGuid ProviderGuid;
    std::uint16_t EventId = 0;
    std::uint16_t Reserved = 0;
    std::uint32_t DecodingSource = 0;
    std::uint32_t PropertyCount = 0;
    std::uint32_t TopLevelPropertyCount = 0;
};

inline const EventPropertyInfo* EventPropertyInfoArray(const TraceEventInfo& info)
{
    return reinterpret_cast<const EventPropertyInfo*>(reinterpret_cast<const std::byte*>(&info) +
                                                      sizeof(TraceEventInfo));
}

struct PropertyDataDescriptor {
    const char16_t* PropertyName = nullptr;  // terminated
    std::uint32_t ArrayIndex = 0;
};

// An event as a publisher hands it to the bus (owning).
struct TraceEvent {
    TraceEventHeader header;
    std::vector<std::uint8_t> userData;
    std::shared_ptr<const EventDescription> description;
};

}  // namespace Morvane::Platform::Trace
