/*
 * Decodes a stack-trace record from raw bytes and writes key and value pairs as one JSON line.
 * ReadStackTraceFields comes first: it checks the size and yields the cut length, which
 * ReadModuleText then takes as the end of its module list. The name functions turn the numeric
 * codes among the fields into text through fixed tables, and JsonObject joins whatever pairs its
 * caller has gathered. The functions share only constants, so each result depends on the arguments
 * alone.
 */
#include "metrics/windows/TelemetryObject.h"

#include <array>
#include <cstring>

#include "common/encoding/JsonText.h"
#include "common/logging/Logger.h"
#include "contracts/vardeno/StackTraceInfo.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

namespace Api = Kernel::Vardeno::Dll::Api;

namespace {

// Fields that the driver's header leaves unnamed, by offset.
constexpr std::size_t ParentProcessIdOffset = 16;
constexpr std::size_t OsTypeOffset = 20;
constexpr std::size_t OsVersionOffset = 22;
constexpr std::size_t OsBitsDepthOffset = 24;
constexpr std::size_t OsBuildNumberOffset = 28;

constexpr std::string_view OutOfRange = "out of range";

// The code in the record is the index, so the order of the entries is their meaning: 3 is "Linux".
constexpr std::array<std::string_view, 6> OsTypeNames = {"unknown OS",   "Google Android", "Apple iOS",
                                                          "Linux",        "Apple Mac OS",   "MS Windows"};
constexpr std::array<std::string_view, 17> OsVersionNames = {
    "unknown OS version",       "MS Windows XP",           "MS Windows Server 2003",   "MS Windows Vista",
    "MS Windows Vista SP1",     "MS Windows Vista SP2",    "MS Windows Vista SP3",     "MS Windows 7",
    "MS Windows 7 SP1",         "MS Windows 7 SP2",        "MS Windows 8",             "MS Windows 8.1",
    "MS Windows 10 TH1 update", "MS Windows 10 TH2 update", "MS Windows 10 RS1 update", "MS Windows 10 RS2 update",
    "MS Windows 10 RS3 update"};

template <std::size_t N>
std::string_view NameIn(const std::array<std::string_view, N>& table, std::uint16_t value)
{
    // A code past the table still gives a text: in OsTypeNames 5 gives "MS Windows" and 6 gives
    // OutOfRange.
    return value < N ? table[value] : OutOfRange;
}

std::uint16_t U16At(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    // Low byte first: 0x34 0x12 reads as 0x1234. The offset isn't checked here, so callers make
    // sure that both bytes exist.
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

std::uint32_t U32At(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    // The upper half is widened before the shift, since a half of 0x8000 or more would otherwise
    // reach the sign bit of an int.
    return static_cast<std::uint32_t>(U16At(bytes, offset)) |
           (static_cast<std::uint32_t>(U16At(bytes, offset + 2)) << 16);
}

// Each byte is one character (U+0000 to U+00FF).
std::string Latin1ToUtf8(std::span<const std::uint8_t> bytes)
{
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (byte < 0x80) {
            text += static_cast<char>(byte);
        } else {
            // Two bytes are enough up to 0xFF: 0xE9 becomes 0xC3 0xA9.
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

}  // namespace

std::optional<StackTraceFields> ReadStackTraceFields(std::span<const std::uint8_t> record)
{
    // This test must precede the reads below, because U16At and U32At don't check bounds.
    if (record.size() < MinimumTelemetryRecordSize) {
        return std::nullopt;
    }
    StackTraceFields fields;
    // Capped first so that the cast to 32 bits can't wrap for a huge span.
    const std::size_t delivered = std::min<std::size_t>(record.size(), UINT32_MAX);
    // The smaller of the two wins: a length field of 100 with 60 bytes delivered gives 60, a field
    // of 50 gives 50.
    fields.length = std::min(U32At(record, offsetof(Api::StackTraceInfo, Size)), static_cast<std::uint32_t>(delivered));
    // Enough bytes may arrive while the length field itself claims fewer than 42.
    if (fields.length < MinimumTelemetryRecordSize) {
        return std::nullopt;
    }
    fields.threadId = U32At(record, offsetof(Api::StackTraceInfo, ThreadId));
    fields.processId = U32At(record, offsetof(Api::StackTraceInfo, ProcessId));
    fields.parentProcessId = U32At(record, ParentProcessIdOffset);
    fields.osType = U16At(record, OsTypeOffset);
    fields.osVersion = U16At(record, OsVersionOffset);
    fields.osBitsDepth = U16At(record, OsBitsDepthOffset);
    fields.traceContext = U16At(record, offsetof(Api::StackTraceInfo, Architecture));
    fields.osBuildNumber = U32At(record, OsBuildNumberOffset);
    fields.traceOperation = U16At(record, offsetof(Api::StackTraceInfo, Operation));
    fields.anomalyType = U16At(record, offsetof(Api::StackTraceInfo, Anomaly));
    return fields;
}

std::string ReadModuleText(std::span<const std::uint8_t> record, std::uint32_t length)
{
    // The length must lie between kStackTraceFramesOffset and the record's size, as subspan checks
    // neither end and the unsigned subtraction would wrap below it.
    const auto modules = record.subspan(Api::kStackTraceFramesOffset, length - Api::kStackTraceFramesOffset);
    std::string text;
    std::size_t at = 0;
    // The position never passes the end, so the subtraction can't wrap. A tail no longer than a
    // header ends the loop without an error.
    while (modules.size() - at > sizeof(Api::StackFrameHeader)) {
        // The length counts bytes, not characters: a wide name of two UTF-16 units has 4.
        const std::size_t nameLength = U16At(modules, at);
        const bool narrow = U16At(modules, at + 2) != 0;
        at += sizeof(Api::StackFrameHeader);
        if (modules.size() - at < nameLength) {
            LOG_ERROR << "TelemetryCollector: SendTelemetry can't read image name string";
            // Names already collected are dropped too, so a caller gets the whole list or nothing.
            return {};
        }
        const auto name = modules.subspan(at, nameLength);
        text += narrow ? Latin1ToUtf8(name)
                       : Platform::Text::WideToUtf8(Platform::Text::FromUtf16LeBytes(name.data(), name.size()));
        text += ',';
        at += nameLength;
    }
    return text;
}

std::string_view OsTypeName(std::uint16_t value) { return NameIn(OsTypeNames, value); }
std::string_view OsVersionName(std::uint16_t value) { return NameIn(OsVersionNames, value); }
std::string_view TraceContextName(std::uint16_t value) { return NameIn(Api::kArchitectureNames, value); }
std::string_view TraceOperationName(std::uint16_t value) { return NameIn(Api::kOperationNames, value); }
std::string_view AnomalyName(std::uint16_t value) { return NameIn(Api::kAnomalyNames, value); }

std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::string object = "{";
    for (const auto& [key, value] : members) {
        // The opening brace is one character, so a larger size means that a member precedes this
        // one. No members give "{}"; two give {"a": "1", "b": "2"}, in the order passed and with
        // numbers as quoted text.
        if (object.size() > 1) {
            object += ", ";
        }
        Common::AppendJsonString(object, key);
        object += ": ";
        Common::AppendJsonString(object, value);
    }
    return object + "}";
}

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
