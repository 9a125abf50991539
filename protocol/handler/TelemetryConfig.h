#pragma once

// Reads the data of a "telemetry" configuration pair: base64 of a JSON object whose member
// "enabled" says whether telemetry is sent.
//
//   ReadTelemetryEnabled("eyJlbmFibGVkIjp0cnVlfQ==")   // true   ({"enabled":true})
//   ReadTelemetryEnabled("e30=")                        // nothing: {} has no "enabled" (error logged)
//
// The caller refuses empty data first. Data that decodes to nothing or that is no JSON object or array, and a root
// without "enabled" give nothing, with their log lines. A character outside the base64
// alphabet, a root that is an array and an "enabled" that is a text, array or object throw.
// "enabled" of null is false, a number is true unless zero.

#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Protocol {

std::optional<bool> ReadTelemetryEnabled(const std::string& data);

}  // namespace Morvane::Dravik::Tervalis::Protocol
