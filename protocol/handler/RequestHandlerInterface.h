/*
 * Separates whoever receives a management request from the components that answer it: the caller
 * needs one abstract object, and the type of the request passed selects the overload that runs. A
 * request goes in by const reference and its response comes back by value, so the interface itself
 * keeps no state between calls. An implementation that defers work must copy what it needs from
 * the request, since nothing here keeps the request alive after the call.
 */
#pragma once

// Answers every request of the management interface: the management server reads a request,
// calls the Handle operation for its type and writes the response that comes back.
//
//   GetStatesResponse states = handler.Handle(GetStatesRequest{});
//   ChangeUserPathListResponse changed = handler.Handle(ChangeUserBlackPathListRequest{{L"C:\\bad.exe"}, {}});
//
// Which thread calls which operation is the server's choice; see RequestHandler.h for what may
// run at the same time.

#include "protocol/types/Requests.h"
#include "protocol/types/Responses.h"
#include "protocol/types/ThreatAffectedFilesResponse.h"

namespace Morvane::Dravik::Tervalis::Protocol {

// The request's type is the only thing that tells the Handle overloads apart, so a caller names
// it: a bare `{}` would not select one. An operation added here leaves RequestHandler abstract,
// and so impossible to create, until it overrides it too.
class RequestHandlerInterface {
public:
    // Virtual so that deleting an implementation through this interface runs the implementation's
    // own destructor.
    virtual ~RequestHandlerInterface() = default;

    virtual ConfigResponse Handle(const ConfigRequest& request) = 0;
    virtual GetPasswordProtectionStatusResponse Handle(const GetPasswordProtectionStatusRequest& request) = 0;
    virtual UninstallPasswordValidationResponse Handle(const UninstallPasswordValidationRequest& request) = 0;
    virtual ThreatRestoreStatusResponse Handle(const ThreatRestoreStatusRequest& request) = 0;
    virtual ThreatAffectedFilesResponse Handle(const ThreatAffectedFilesRequest& request) = 0;
    virtual UserActionResponse Handle(const ThreatUserActionRequest& request) = 0;
    virtual FlushLogsResponse Handle(const FlushLogsRequest& request) = 0;
    // Deleting and changing the policy share a response type, so the answer's type does not tell
    // which was asked.
    virtual ChangePolicyResponse Handle(const DeletePolicyRequest& request) = 0;
    virtual ChangePolicyResponse Handle(const ChangePolicyRequest& request) = 0;
    virtual GetPolicyResponse Handle(const GetPolicyRequest& request) = 0;
    virtual GetSessionFilesMonitoringResponse Handle(const GetSessionFilesMonitoringRequest& request) = 0;
    virtual ChangeSnapshotStorageResponse Handle(const ChangeSnapshotStorageRequest& request) = 0;
    virtual HeartbeatResponse Handle(const HeartbeatRequest& request) = 0;
    // An answer does not mean the update is over: the work is posted to an executor and the
    // response returns before it has run.
    virtual UpdateResponse Handle(const UpdateRequest& request) = 0;
    virtual GetWatchedProcessesResponse Handle(const GetWatchedProcessesRequest& request) = 0;
    // The two connection list changes share one response type and the four path list changes below
    // share another; which list is meant rests on the request type alone. The Get operations on
    // the lists are paired the same way.
    virtual ChangeUserConnectionListResponse Handle(const ChangeUserBlackConnectionListRequest& request) = 0;
    virtual ChangeUserConnectionListResponse Handle(const ChangeUserWhiteConnectionListRequest& request) = 0;
    virtual ChangeUserPathListResponse Handle(const ChangeUserBackupWhitePathListRequest& request) = 0;
    virtual ChangeUserPathListResponse Handle(const ChangeExcludeListRequest& request) = 0;
    virtual ChangeUserPathListResponse Handle(const ChangeUserBlackPathListRequest& request) = 0;
    virtual ChangeUserPathListResponse Handle(const ChangeUserWhitePathListRequest& request) = 0;
    virtual GetUserConnectionListResponse Handle(const GetUserBlackConnectionListRequest& request) = 0;
    virtual GetUserConnectionListResponse Handle(const GetUserWhiteConnectionListRequest& request) = 0;
    virtual GetUserPathListResponse Handle(const GetUserBackupWhitePathListRequest& request) = 0;
    virtual GetUserPathListResponse Handle(const GetExcludeListRequest& request) = 0;
    virtual GetUserPathListResponse Handle(const GetUserBlackPathListRequest& request) = 0;
    virtual GetUserPathListResponse Handle(const GetUserWhitePathListRequest& request) = 0;
    virtual GetIconResponse Handle(const GetIconRequest& request) = 0;
    virtual ChangeNetworkFileProtectionSettingsResponse Handle(
        const ChangeNetworkFileProtectionSettingsRequest& request) = 0;
    virtual GetNetworkFileProtectionSettingsResponse Handle(const GetNetworkFileProtectionSettingsRequest& request) = 0;
    virtual GetStatesResponse Handle(const GetStatesRequest& request) = 0;
    virtual GetHistoryResponse Handle(const GetHistoryRequest& request) = 0;
    virtual GetGraphsResponse Handle(const GetGraphsRequest& request) = 0;
    virtual GetStatisticsResponse Handle(const GetStatisticsRequest& request) = 0;

    // A call the management server forwards; nothing to do for this handler.
    virtual void OnForwardedCall() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
