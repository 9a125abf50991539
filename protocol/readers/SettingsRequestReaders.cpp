/*
 * Turns the JSON bodies of the settings routes into their request objects. The configuration
 * reader logs why it refuses a body; the single-member readers just give nothing, and what the
 * member helpers throw is left to ReadRequest.
 */
#include "protocol/readers/SettingsRequestReaders.h"

#include "common/logging/Logger.h"
#include "protocol/readers/JsonMembers.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http {

using namespace Protocol;

std::unique_ptr<ConfigRequest> ConfigRequestReader::Read(const Dravik::Http::Request&, const Json::Value& body) const
{
    // The strict root also lets an object through, and the loop below would walk its member values
    // as if they were elements.
    if (!body.isArray()) {
        LOG_WARNING << "Failed to parse config payload as array.";
        return nullptr;
    }
    if (body.empty()) {
        LOG_WARNING << "No configs exists within payload!";
        return nullptr;
    }
    std::vector<ConfigItem> configs;
    // One bad element refuses the whole body: the pairs gathered before it are dropped with the
    // local vector, so no partial configuration is passed on.
    for (const Json::Value& element : body) {
        auto name = ReadJsonString(element, "name");
        if (!name) {
            LOG_WARNING << "Failed to parse 'name' field in request body.";
            return nullptr;
        }
        auto data = ReadJsonString(element, "data");
        if (!data) {
            LOG_WARNING << "Failed to parse 'data' field in request body.";
            return nullptr;
        }
        configs.emplace_back(std::move(*name), std::move(*data));
    }
    return std::make_unique<ConfigRequest>(std::move(configs));
}

std::unique_ptr<ChangeSnapshotStorageRequest> ChangeSnapshotStorageRequestReader::Read(const Dravik::Http::Request&,
                                                                                       const Json::Value& body) const
{
    const auto storageSize = ReadJsonUnsigned(body, "storageSize");
    // The test asks whether a number was read, not whether it is nonzero, so a size of 0 still
    // makes a request.
    return storageSize ? std::make_unique<ChangeSnapshotStorageRequest>(*storageSize) : nullptr;
}

std::unique_ptr<ChangeNetworkFileProtectionSettingsRequest> ChangeNetworkFileProtectionSettingsRequestReader::Read(
    const Dravik::Http::Request&, const Json::Value& body) const
{
    auto folder = ReadJsonWideString(body, "recoveredFilesFolder");
    // An empty folder text is a value too and makes a request.
    return folder ? std::make_unique<ChangeNetworkFileProtectionSettingsRequest>(std::move(*folder)) : nullptr;
}

std::unique_ptr<UninstallPasswordValidationRequest> UninstallPasswordValidationRequestReader::Read(
    const Dravik::Http::Request&, const Json::Value& body) const
{
    auto passwordHash = ReadJsonString(body, "passwordHash");
    // The hash is only carried into the request; nothing is compared here.
    return passwordHash ? std::make_unique<UninstallPasswordValidationRequest>(std::move(*passwordHash)) : nullptr;
}

}  // namespace Morvane::Dravik::Tervalis::Http
