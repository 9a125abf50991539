/*
 * Turns the encoded text of a telemetry pair into an optional flag in two steps, decoding and
 * parsing first, then looking up the member, so that a refusal stays distinct from a flag that
 * reads false.
 */
#include "protocol/handler/TelemetryConfig.h"

#include "common/encoding/Base64.h"
#include "common/logging/Logger.h"

#include <json/json.h>

#include <memory>

namespace Morvane::Dravik::Tervalis::Protocol {
namespace {

std::optional<Json::Value> ParseTelemetryData(const std::string& data)
{
    const std::string decoded = Common::DecodeBase64(data);
    if (decoded.empty()) {
        LOG_WARNING << "Failed to decode data";
        return std::nullopt;
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    // Limits the root to an object or array, so a bare `true` fails to parse here and never
    // reaches the member lookup.
    builder["strictRoot"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(decoded.data(), decoded.data() + decoded.size(), &root, &errors)) {
        LOG_WARNING << "Failed to parse decoded data";
        return std::nullopt;
    }
    return root;
}

}  // namespace

std::optional<bool> ReadTelemetryEnabled(const std::string& data)
{
    const std::optional<Json::Value> root = ParseTelemetryData(data);
    if (!root) {
        LOG_ERROR << "Failed to parse telemetry config data";
        return std::nullopt;
    }
    constexpr const char* member = "enabled";
    // Checked first because the const operator[] yields null for an absent member, which asBool
    // would turn into false.
    if (!root->isMember(member)) {
        LOG_ERROR << "Failed to parse '" << member << "' in telemetry config data";
        return std::nullopt;
    }
    return (*root)[member].asBool();
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
