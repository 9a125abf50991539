#pragma once

// The 34 management requests: each holds what its reader took from the HTTP request (body,
// query or path). A reader makes the object on the heap and hands it on as a unique_ptr to the
// concrete class; the handler only reads it. Accessors give the fields by const reference, and
// lists as type-erased forward ranges (protocol/types/ForwardRange.h).
//
//   auto request = std::make_unique<ThreatUserActionRequest>(7, UserActionType::RestoreFiles);
//   auto change = ChangeUserWhiteConnectionListRequest({L"host\\user"}, {});   // a ChangeUserPathListRequest
//   GetHistoryRequest history{10, 0, std::nullopt, std::nullopt};             // limit, offset, before, after

#include "contracts/protocol/types/Enumerations.h"
#include "protocol/types/HistoryQuery.h"
#include "protocol/types/ForwardRange.h"
#include "protocol/types/PolicyPlan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol {

class Request {
public:
    virtual ~Request() = default;
};

// One (name, data) pair of a configuration payload, both UTF-8.
using ConfigItem = std::pair<std::string, std::string>;

class ConfigRequest final : public Request {
public:
    explicit ConfigRequest(std::vector<ConfigItem> configs) : configs_(std::move(configs)) {}
    ForwardRange<ConfigItem> Configs() const { return configs_; }

private:
    std::vector<ConfigItem> configs_;
};

class GetPasswordProtectionStatusRequest final : public Request {};

class UninstallPasswordValidationRequest final : public Request {
public:
    // The hash exactly as the client sent it.
    explicit UninstallPasswordValidationRequest(std::string passwordHash) : passwordHash_(std::move(passwordHash)) {}
    const std::string& PasswordHash() const { return passwordHash_; }

private:
    std::string passwordHash_;
};

// The base of the two requests that name a threat by the id in their path.
class ThreatIdRequest : public Request {
public:
    explicit ThreatIdRequest(std::int64_t threatId) : threatId_(threatId) {}
    const std::int64_t& ThreatId() const { return threatId_; }

private:
    std::int64_t threatId_;
};

class ThreatRestoreStatusRequest final : public ThreatIdRequest {
public:
    using ThreatIdRequest::ThreatIdRequest;
};

class ThreatAffectedFilesRequest final : public ThreatIdRequest {
public:
    using ThreatIdRequest::ThreatIdRequest;
};

class ThreatUserActionRequest final : public Request {
public:
    ThreatUserActionRequest(std::uint64_t threatId, UserActionType action) : threatId_(threatId), action_(action) {}
    const std::uint64_t& ThreatId() const { return threatId_; }
    const UserActionType& Action() const { return action_; }

private:
    std::uint64_t threatId_;
    UserActionType action_;
};

class FlushLogsRequest final : public Request {};
class DeletePolicyRequest final : public Request {};

// Either both a plan id and a plan, or neither: a removal of the policy.
class ChangePolicyRequest final : public Request {
public:
    ChangePolicyRequest() = default;
    ChangePolicyRequest(std::wstring planId, PolicyPlan plan) : planId_(std::move(planId)), plan_(std::move(plan)) {}
    const std::optional<std::wstring>& PlanId() const { return planId_; }
    const std::optional<PolicyPlan>& Plan() const { return plan_; }

private:
    std::optional<std::wstring> planId_;
    std::optional<PolicyPlan> plan_;
};

class GetPolicyRequest final : public Request {};
class GetSessionFilesMonitoringRequest final : public Request {};

class ChangeSnapshotStorageRequest final : public Request {
public:
    // A percentage.
    explicit ChangeSnapshotStorageRequest(std::uint32_t storageSize) : storageSize_(storageSize) {}
    const std::uint32_t& StorageSize() const { return storageSize_; }

private:
    std::uint32_t storageSize_;
};

class HeartbeatRequest final : public Request {};
class UpdateRequest final : public Request {};
class GetWatchedProcessesRequest final : public Request {};

// A change of one of the six user lists: items to add and items to remove. Path lists hold
// paths; connection lists hold connection identities (host name, backslash, account name).
// Empty lists are a valid change.
class ChangeUserPathListRequest : public Request {
public:
    ChangeUserPathListRequest(std::vector<std::wstring> additions, std::vector<std::wstring> removals)
        : additions_(std::move(additions)), removals_(std::move(removals))
    {
    }
    ForwardRange<std::wstring> Additions() const { return additions_; }
    ForwardRange<std::wstring> Removals() const { return removals_; }

private:
    std::vector<std::wstring> additions_;
    std::vector<std::wstring> removals_;
};

class ChangeUserBlackConnectionListRequest final : public ChangeUserPathListRequest {
public:
    using ChangeUserPathListRequest::ChangeUserPathListRequest;
};

class ChangeUserWhiteConnectionListRequest final : public ChangeUserPathListRequest {
public:
    using ChangeUserPathListRequest::ChangeUserPathListRequest;
};

class ChangeUserBackupWhitePathListRequest final : public ChangeUserPathListRequest {
public:
    using ChangeUserPathListRequest::ChangeUserPathListRequest;
};

class ChangeExcludeListRequest final : public ChangeUserPathListRequest {
public:
    using ChangeUserPathListRequest::ChangeUserPathListRequest;
};

class ChangeUserBlackPathListRequest final : public ChangeUserPathListRequest {
public:
    using ChangeUserPathListRequest::ChangeUserPathListRequest;
};

class ChangeUserWhitePathListRequest final : public ChangeUserPathListRequest {
public:
    using ChangeUserPathListRequest::ChangeUserPathListRequest;
};

class GetUserBlackConnectionListRequest final : public Request {};
class GetUserWhiteConnectionListRequest final : public Request {};
class GetUserBackupWhitePathListRequest final : public Request {};
class GetExcludeListRequest final : public Request {};
class GetUserBlackPathListRequest final : public Request {};
class GetUserWhitePathListRequest final : public Request {};

class GetIconRequest final : public Request {
public:
    // The image whose icon is wanted.
    explicit GetIconRequest(std::wstring path) : path_(std::move(path)) {}
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
};

class ChangeNetworkFileProtectionSettingsRequest final : public Request {
public:
    explicit ChangeNetworkFileProtectionSettingsRequest(std::wstring recoveredFilesFolder)
        : recoveredFilesFolder_(std::move(recoveredFilesFolder))
    {
    }
    const std::wstring& RecoveredFilesFolder() const { return recoveredFilesFolder_; }

private:
    std::wstring recoveredFilesFolder_;
};

class GetNetworkFileProtectionSettingsRequest final : public Request {};
class GetStatesRequest final : public Request {};

class GetHistoryRequest final : public Request, public HistoryQuery {
public:
    using HistoryQuery::HistoryQuery;
};

class GetGraphsRequest final : public Request {
public:
    explicit GetGraphsRequest(std::optional<std::int64_t> limit) : limit_(limit) {}
    const std::optional<std::int64_t>& Limit() const { return limit_; }

private:
    std::optional<std::int64_t> limit_;
};

class GetStatisticsRequest final : public Request {};

}  // namespace Morvane::Dravik::Tervalis::Protocol
