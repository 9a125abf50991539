#pragma once

// Readers of the settings routes that carry a JSON body:
//
//   PUT /config  [{"name": "telemetry", "data": "e30="}]      ConfigRequestReader: the pairs, UTF-8
//   PUT /settings/snapshotstorage  {"storageSize": 20}        ChangeSnapshotStorageRequestReader
//   PUT /settings/networkfileprotection  {"recoveredFilesFolder": "C:\\Recovered"}
//                                                             ChangeNetworkFileProtectionSettingsRequestReader
//   POST /api/tervalis/v2/uninstall-password-protection/validate  {"passwordHash": "5e88..."}
//                                                             UninstallPasswordValidationRequestReader
//
// The configuration reader warns and gives nothing for a body that is no array ("Failed to
// parse config payload as array."), an empty array ("No configs exists within payload!") and
// an element without a string "name" or "data" ("Failed to parse '<key>' field in request
// body."). The other three give nothing, without a line, when their member is missing or (for
// the two texts) not a string; "storageSize" follows ReadJsonUnsigned (1.9 is 1, true is 1,
// null is 0, -1 and 4294967296 throw).

#include "protocol/readers/RequestReader.h"
#include "protocol/types/Requests.h"

#include <memory>

namespace Morvane::Dravik::Tervalis::Http {

class ConfigRequestReader final : public JsonRequestReader<Protocol::ConfigRequest> {
protected:
    std::unique_ptr<Protocol::ConfigRequest> Read(const Dravik::Http::Request& request,
                                                  const Json::Value& body) const override;
};

class ChangeSnapshotStorageRequestReader final : public JsonRequestReader<Protocol::ChangeSnapshotStorageRequest> {
protected:
    std::unique_ptr<Protocol::ChangeSnapshotStorageRequest> Read(const Dravik::Http::Request& request,
                                                                 const Json::Value& body) const override;
};

class ChangeNetworkFileProtectionSettingsRequestReader final
    : public JsonRequestReader<Protocol::ChangeNetworkFileProtectionSettingsRequest> {
protected:
    std::unique_ptr<Protocol::ChangeNetworkFileProtectionSettingsRequest> Read(
        const Dravik::Http::Request& request, const Json::Value& body) const override;
};

class UninstallPasswordValidationRequestReader final
    : public JsonRequestReader<Protocol::UninstallPasswordValidationRequest> {
protected:
    std::unique_ptr<Protocol::UninstallPasswordValidationRequest> Read(const Dravik::Http::Request& request,
                                                                       const Json::Value& body) const override;
};

}  // namespace Morvane::Dravik::Tervalis::Http
