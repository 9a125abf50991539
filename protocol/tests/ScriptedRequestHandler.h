/*
 * Each handler function first passes its request's name to Record, which stores it under the lock
 * and then runs the hook with the lock released; only after that is the answer built. A hook that
 * throws therefore replaces the answer, and one that blocks delays it while Calls() stays usable
 * from the test's thread. The hook and the password are read without the lock, so they must not be
 * changed while a request may be handled.
 */
#pragma once

// A request handler for the management server's tests: records the request types it is asked
// about, in order, and answers the few the tests route (health check, log flush, update,
// statistics, policy change and removal, and the uninstall password once the test sets the right
// one); any other type throws std::logic_error. The hook runs before every answer, on the
// handling thread, and may block or throw.
//
//   auto handler = std::make_unique<ScriptedRequestHandler>();
//   handler->beforeAnswer = [](const std::string& type) { if (type == "GetStatisticsRequest") throw ...; };
//   handler->Calls();   // {"HeartbeatRequest", "GetStatisticsRequest"}

#include "protocol/handler/RequestHandlerInterface.h"

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http::Testing {

// The server owns the handler through a unique_ptr; tests keep a raw pointer to it, which is valid
// only while the server lives.
class ScriptedRequestHandler : public Protocol::RequestHandlerInterface {
public:
    // Receives the same text that Calls() lists, including "OnForwardedCall", which is no request
    // type. Left empty, it is skipped.
    std::function<void(const std::string&)> beforeAnswer;
    // Set before the first request; without it the password check is unscripted.
    std::optional<std::string> rightPassword;

    // Returns a copy made under the lock, so a test can compare it while the handling thread
    // appends.
    std::vector<std::string> Calls() const
    {
        std::lock_guard guard(lock_);
        return calls_;
    }

    Protocol::HeartbeatResponse Handle(const Protocol::HeartbeatRequest&) override
    {
        Record("HeartbeatRequest");
        return {};
    }
    Protocol::FlushLogsResponse Handle(const Protocol::FlushLogsRequest&) override
    {
        Record("FlushLogsRequest");
        return {};
    }
    Protocol::UpdateResponse Handle(const Protocol::UpdateRequest&) override
    {
        Record("UpdateRequest");
        return {};
    }
    Protocol::GetStatisticsResponse Handle(const Protocol::GetStatisticsRequest&) override
    {
        Record("GetStatisticsRequest");
        // Six different numbers, so that two swapped members would show in the answer.
        return {1, 2, 3, 4, 5, 6};
    }
    Protocol::ChangePolicyResponse Handle(const Protocol::ChangePolicyRequest&) override
    {
        Record("ChangePolicyRequest");
        return Protocol::ChangePolicyResponse{Protocol::PolicyChangeResult::Success};
    }
    // Has the same response type and result as a policy change; only the recorded name tells which
    // request arrived.
    Protocol::ChangePolicyResponse Handle(const Protocol::DeletePolicyRequest&) override
    {
        Record("DeletePolicyRequest");
        return Protocol::ChangePolicyResponse{Protocol::PolicyChangeResult::Success};
    }
    // True only when the hash equals the scripted text character for character, case included.
    Protocol::UninstallPasswordValidationResponse Handle(const Protocol::UninstallPasswordValidationRequest& request) override
    {
        Record("UninstallPasswordValidationRequest");
        // Tested after Record, so the call is listed even when it ends in the exception.
        if (!rightPassword) {
            throw std::logic_error("no answer scripted for UninstallPasswordValidationRequest");
        }
        return Protocol::UninstallPasswordValidationResponse{request.PasswordHash() == *rightPassword};
    }
    // The one path list change that is answered; the other lists' changes are among the unscripted
    // types below and throw.
    Protocol::ChangeUserPathListResponse Handle(const Protocol::ChangeExcludeListRequest&) override
    {
        Record("ChangeExcludeListRequest");
        return Protocol::ChangeUserPathListResponse{Protocol::ListChangeResult::Success};
    }
    Protocol::GetUserPathListResponse Handle(const Protocol::GetExcludeListRequest&) override
    {
        Record("GetExcludeListRequest");
        return Protocol::GetUserPathListResponse{std::vector<Protocol::PathListItem>{}};
    }
    // Shares the list and the hook with the requests, so a test can see where it falls among them.
    void OnForwardedCall() override { Record("OnForwardedCall"); }

// The # operator turns the request type into text, so the recorded name cannot drift from the
// type. The call is recorded before the throw and thus appears in Calls() too.
#define MORVANE_UNSCRIPTED(ResponseType, RequestType)                                          \
    Protocol::ResponseType Handle(const Protocol::RequestType&) override                       \
    {                                                                                          \
        Record(#RequestType);                                                                  \
        throw std::logic_error("no answer scripted for " #RequestType);                       \
    }
    // To script one of these, replace its entry with a written overload; keeping both would define
    // the same function twice. `override` makes the compiler reject an entry that does not match
    // the interface.
    MORVANE_UNSCRIPTED(ConfigResponse, ConfigRequest)
    MORVANE_UNSCRIPTED(GetPasswordProtectionStatusResponse, GetPasswordProtectionStatusRequest)
    MORVANE_UNSCRIPTED(ThreatRestoreStatusResponse, ThreatRestoreStatusRequest)
    MORVANE_UNSCRIPTED(ThreatAffectedFilesResponse, ThreatAffectedFilesRequest)
    MORVANE_UNSCRIPTED(UserActionResponse, ThreatUserActionRequest)
    MORVANE_UNSCRIPTED(GetPolicyResponse, GetPolicyRequest)
    MORVANE_UNSCRIPTED(GetSessionFilesMonitoringResponse, GetSessionFilesMonitoringRequest)
    MORVANE_UNSCRIPTED(ChangeSnapshotStorageResponse, ChangeSnapshotStorageRequest)
    MORVANE_UNSCRIPTED(GetWatchedProcessesResponse, GetWatchedProcessesRequest)
    MORVANE_UNSCRIPTED(ChangeUserConnectionListResponse, ChangeUserBlackConnectionListRequest)
    MORVANE_UNSCRIPTED(ChangeUserConnectionListResponse, ChangeUserWhiteConnectionListRequest)
    MORVANE_UNSCRIPTED(ChangeUserPathListResponse, ChangeUserBackupWhitePathListRequest)
    MORVANE_UNSCRIPTED(ChangeUserPathListResponse, ChangeUserBlackPathListRequest)
    MORVANE_UNSCRIPTED(ChangeUserPathListResponse, ChangeUserWhitePathListRequest)
    MORVANE_UNSCRIPTED(GetUserConnectionListResponse, GetUserBlackConnectionListRequest)
    MORVANE_UNSCRIPTED(GetUserConnectionListResponse, GetUserWhiteConnectionListRequest)
    MORVANE_UNSCRIPTED(GetUserPathListResponse, GetUserBackupWhitePathListRequest)
    MORVANE_UNSCRIPTED(GetUserPathListResponse, GetUserBlackPathListRequest)
    MORVANE_UNSCRIPTED(GetUserPathListResponse, GetUserWhitePathListRequest)
    MORVANE_UNSCRIPTED(GetIconResponse, GetIconRequest)
    MORVANE_UNSCRIPTED(ChangeNetworkFileProtectionSettingsResponse, ChangeNetworkFileProtectionSettingsRequest)
    MORVANE_UNSCRIPTED(GetNetworkFileProtectionSettingsResponse, GetNetworkFileProtectionSettingsRequest)
    MORVANE_UNSCRIPTED(GetStatesResponse, GetStatesRequest)
    MORVANE_UNSCRIPTED(GetHistoryResponse, GetHistoryRequest)
    MORVANE_UNSCRIPTED(GetGraphsResponse, GetGraphsRequest)
#undef MORVANE_UNSCRIPTED

private:
    // The name is stored before the hook runs, so a test can wait for a call to appear while the
    // hook holds it, and a call whose hook throws is still listed.
    void Record(const std::string& type)
    {
        {
            // The inner block ends the lock before the hook: a hook that blocked with it held
            // would block Calls() too, and one that called Calls() would lock a non-recursive
            // mutex twice.
            std::lock_guard guard(lock_);
            calls_.push_back(type);
        }
        // Calling an empty std::function would throw std::bad_function_call.
        if (beforeAnswer) {
            beforeAnswer(type);
        }
    }

    // Mutable so that the const Calls() can lock it; it guards calls_ only.
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace Morvane::Dravik::Tervalis::Http::Testing
