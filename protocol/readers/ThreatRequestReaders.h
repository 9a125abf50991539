#pragma once

// Readers of the routes of threats that wait for the user:
//
//   PUT /api/tervalis/v2/useraction/threat  {"threatId": 5, "action": "RestoreFiles"}
//       ThreatUserActionRequestReader: threat 5, UserActionType::RestoreFiles
//   GET /api/tervalis/v2/useraction/threat/17/affectedFiles    ThreatAffectedFilesRequestReader: threat 17
//   GET /api/tervalis/v2/useraction/threat/17/restoreStatus    ThreatRestoreStatusRequestReader: threat 17
//
// The user action needs a string "action" and a "threatId" (ReadJsonUnsigned: a number from 0
// to 4294967295); without either it gives nothing and no line. An action other than
// "AllowProcess", "TerminateProcess", "RestoreFiles" and "Completed" (exactly) is the warning
// "Unknown action found in threat user action request." and nothing. The two path readers take
// the id with ParseThreatId and throw what it throws (an id outside the 32-bit signed range).

#include "protocol/readers/RequestReader.h"
#include "protocol/types/Requests.h"

#include <memory>

namespace Morvane::Dravik::Tervalis::Http {

class ThreatUserActionRequestReader final : public JsonRequestReader<Protocol::ThreatUserActionRequest> {
protected:
    std::unique_ptr<Protocol::ThreatUserActionRequest> Read(const Dravik::Http::Request& request,
                                                            const Json::Value& body) const override;
};

class ThreatAffectedFilesRequestReader final : public EmptyRequestReader<Protocol::ThreatAffectedFilesRequest> {
protected:
    std::unique_ptr<Protocol::ThreatAffectedFilesRequest> Read(const Dravik::Http::Request& request) const override;
};

class ThreatRestoreStatusRequestReader final : public EmptyRequestReader<Protocol::ThreatRestoreStatusRequest> {
protected:
    std::unique_ptr<Protocol::ThreatRestoreStatusRequest> Read(const Dravik::Http::Request& request) const override;
};

}  // namespace Morvane::Dravik::Tervalis::Http
