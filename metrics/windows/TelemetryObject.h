#pragma once

// The telemetry object of one stack-trace record: the record's fields under their names, the
// image hashes and the caller's values, as one JSON object on one line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

// The record's fields that the object carries; read from the bytes delivered only.
struct StackTraceFields {
    std::uint32_t length = 0;  // the record's length field, cut to the bytes delivered
    std::uint32_t threadId = 0;
    std::uint32_t processId = 0;
    std::uint32_t parentProcessId = 0;
    std::uint16_t osType = 0;
    std::uint16_t osVersion = 0;
    std::uint16_t osBitsDepth = 0;
    std::uint16_t traceContext = 0;
    std::uint32_t osBuildNumber = 0;
    std::uint16_t traceOperation = 0;
    std::uint16_t anomalyType = 0;
};

// The smallest record that carries a telemetry object.
inline constexpr std::size_t MinimumTelemetryRecordSize = 42;

// Nothing for a record shorter than MinimumTelemetryRecordSize (delivered or by its length).
std::optional<StackTraceFields> ReadStackTraceFields(std::span<const std::uint8_t> record);

// The module names, each followed by ","; empty, with the error line, when an entry claims more
// bytes than are left.
std::string ReadModuleText(std::span<const std::uint8_t> record, std::uint32_t length);

std::string_view OsTypeName(std::uint16_t value);
std::string_view OsVersionName(std::uint16_t value);
std::string_view TraceContextName(std::uint16_t value);
std::string_view TraceOperationName(std::uint16_t value);
std::string_view AnomalyName(std::uint16_t value);

// Writes "{"key": "value", ...}"; quotes, backslashes and control characters of the values are
// escaped.
std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
