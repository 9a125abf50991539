#pragma once

// The management responses: value objects that the request handler returns and a response
// writer (protocol/server/Server.h) turns into the HTTP answer. Each is built with its fields;
// accessors give them by const reference. Result codes that are plain numbers keep values the
// writer does not know, so the writer can answer them with its fallback.
//
//   GetStatesResponse states{true, false, false, true, true, true, true, false, false, true};
//   GetUserPathListResponse paths{std::vector<PathListItem>{{L"C:\\a.exe", Cfg::FilterReason::MANUAL}}};
//
// ThreatAffectedFilesResponse, which carries the file restoration's records, is in
// protocol/types/ThreatAffectedFilesResponse.h.

#include "contracts/protocol/types/Enumerations.h"
#include "protocol/types/HistoryQuery.h"
#include "protocol/types/PolicyPlan.h"

#include "common/identity/ProcessID.h"
#include "config/types/FilteringList.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/restoration/icons/PngIcon.h"

#include <boost/range/begin.hpp>
#include <boost/range/end.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protocol {

class Response {
public:
    virtual ~Response() = default;
};

// The base of the responses whose one field is a code or a flag.
template <class T>
class ValueResponse : public Response {
public:
    explicit ValueResponse(T value) : value_(std::move(value)) {}

protected:
    const T& Value() const { return value_; }

private:
    T value_;
};

// 0: applied (the handler always sets 0); 1: refused (answered 422).
class ConfigResponse final : public ValueResponse<std::uint32_t> {
public:
    using ValueResponse::ValueResponse;
    const std::uint32_t& Result() const { return Value(); }
};

class GetPasswordProtectionStatusResponse final : public ValueResponse<bool> {
public:
    using ValueResponse::ValueResponse;
    const bool& PasswordProtectionEnabled() const { return Value(); }
};

// True when the hash matched.
class UninstallPasswordValidationResponse final : public ValueResponse<bool> {
public:
    using ValueResponse::ValueResponse;
    const bool& Result() const { return Value(); }
};

class ThreatRestoreStatusResponse final : public ValueResponse<ThreatRestoreStatus> {
public:
    using ValueResponse::ValueResponse;
    const ThreatRestoreStatus& Status() const { return Value(); }
};

class UserActionResponse final : public ValueResponse<UserActionResult> {
public:
    using ValueResponse::ValueResponse;
    const UserActionResult& Result() const { return Value(); }
};

class FlushLogsResponse final : public Response {};

// Answers ChangePolicyRequest and DeletePolicyRequest.
class ChangePolicyResponse final : public ValueResponse<PolicyChangeResult> {
public:
    using ValueResponse::ValueResponse;
    const PolicyChangeResult& Result() const { return Value(); }
};

// No plan: there is no policy to read (answered 400).
class GetPolicyResponse final : public ValueResponse<std::optional<PolicyPlan>> {
public:
    using ValueResponse::ValueResponse;
    const std::optional<PolicyPlan>& Plan() const { return Value(); }
};

class GetSessionFilesMonitoringResponse final : public ValueResponse<bool> {
public:
    using ValueResponse::ValueResponse;
    const bool& FilesMonitored() const { return Value(); }
};

// 0: done or nothing to change; 1: refused.
class ChangeSnapshotStorageResponse final : public ValueResponse<std::uint32_t> {
public:
    using ValueResponse::ValueResponse;
    const std::uint32_t& Result() const { return Value(); }
};

class HeartbeatResponse final : public Response {};
class UpdateResponse final : public Response {};

using InternalProcessId = Common::ProcessID<Common::InternalTag>;

class GetWatchedProcessesResponse final : public ValueResponse<std::vector<InternalProcessId>> {
public:
    using ValueResponse::ValueResponse;
    const std::vector<InternalProcessId>& Processes() const { return Value(); }
};

// Only Success, SessionNotStarted and InOppositeList occur.
class ChangeUserConnectionListResponse final : public ValueResponse<ListChangeResult> {
public:
    using ValueResponse::ValueResponse;
    const ListChangeResult& Result() const { return Value(); }
};

class ChangeUserPathListResponse final : public ValueResponse<ListChangeResult> {
public:
    using ValueResponse::ValueResponse;
    const ListChangeResult& Result() const { return Value(); }
};

// The items of one user list, copied from any range of them.
template <class V>
class GetUserItemListResponse : public Response {
public:
    template <class Range>
    explicit GetUserItemListResponse(const Range& items) : items_(boost::begin(items), boost::end(items))
    {
    }
    const V& Items() const { return items_; }

private:
    V items_;
};

// A path of a user path list with the reason it was listed, if any (MANUAL for paths the
// management interface added).
using PathListItem = std::pair<std::wstring, std::optional<Cfg::FilterReason>>;

// What the paths of a user path list name: process images (the white, black and backup white
// lists), whose file facts the answer carries, or folder masks (the exclusions), which never
// name a file and are not looked up.
enum class PathListItems { Images, Masks };

class GetUserPathListResponse final : public GetUserItemListResponse<std::vector<PathListItem>> {
public:
    template <class Range>
    explicit GetUserPathListResponse(const Range& items, PathListItems kind = PathListItems::Images)
        : GetUserItemListResponse(items), kind_(kind)
    {
    }
    PathListItems Kind() const { return kind_; }

private:
    PathListItems kind_;
};

// Connection identities: host name, backslash, account name.
class GetUserConnectionListResponse final : public GetUserItemListResponse<std::vector<std::wstring>> {
public:
    using GetUserItemListResponse::GetUserItemListResponse;
};

// result 0: icon found; 2: no icon.
class GetIconResponse final : public Response {
public:
    GetIconResponse(std::uint32_t result, std::optional<PngIcon> icon) : result_(result), icon_(std::move(icon)) {}
    const std::uint32_t& Result() const { return result_; }
    const std::optional<PngIcon>& Icon() const { return icon_; }

private:
    std::uint32_t result_;
    std::optional<PngIcon> icon_;
};

// 0: done or nothing to change; 1: no service-wide settings; 3: invalid folder.
class ChangeNetworkFileProtectionSettingsResponse final : public ValueResponse<std::uint32_t> {
public:
    using ValueResponse::ValueResponse;
    const std::uint32_t& Result() const { return Value(); }
};

class GetNetworkFileProtectionSettingsResponse final : public ValueResponse<std::wstring> {
public:
    using ValueResponse::ValueResponse;
    const std::wstring& RecoveredFilesFolder() const { return Value(); }
};

class GetStatesResponse final : public Response {
public:
    GetStatesResponse(bool autoFileRestore, bool backupProtectionEnabled, bool backupProtectionWhitelistEnabled,
                      bool cryptominingProtectionEnabled, bool fileProtectionEnabled, bool selfDefenseEnabled,
                      bool sessionEnabled, bool mbrProtectionEnabled, bool mlTelemetryEnabled,
                      bool networkFileProtectionEnabled)
        : autoFileRestore_(autoFileRestore),
          backupProtectionEnabled_(backupProtectionEnabled),
          backupProtectionWhitelistEnabled_(backupProtectionWhitelistEnabled),
          cryptominingProtectionEnabled_(cryptominingProtectionEnabled),
          fileProtectionEnabled_(fileProtectionEnabled),
          selfDefenseEnabled_(selfDefenseEnabled),
          sessionEnabled_(sessionEnabled),
          mbrProtectionEnabled_(mbrProtectionEnabled),
          mlTelemetryEnabled_(mlTelemetryEnabled),
          networkFileProtectionEnabled_(networkFileProtectionEnabled)
    {
    }
    const bool& AutoFileRestore() const { return autoFileRestore_; }
    const bool& BackupProtectionEnabled() const { return backupProtectionEnabled_; }
    const bool& BackupProtectionWhitelistEnabled() const { return backupProtectionWhitelistEnabled_; }
    const bool& CryptominingProtectionEnabled() const { return cryptominingProtectionEnabled_; }
    const bool& FileProtectionEnabled() const { return fileProtectionEnabled_; }
    const bool& SelfDefenseEnabled() const { return selfDefenseEnabled_; }
    const bool& SessionEnabled() const { return sessionEnabled_; }
    const bool& MbrProtectionEnabled() const { return mbrProtectionEnabled_; }
    const bool& MlTelemetryEnabled() const { return mlTelemetryEnabled_; }
    const bool& NetworkFileProtectionEnabled() const { return networkFileProtectionEnabled_; }

private:
    bool autoFileRestore_;
    bool backupProtectionEnabled_;
    bool backupProtectionWhitelistEnabled_;
    bool cryptominingProtectionEnabled_;
    bool fileProtectionEnabled_;
    bool selfDefenseEnabled_;
    bool sessionEnabled_;
    bool mbrProtectionEnabled_;
    bool mlTelemetryEnabled_;
    bool networkFileProtectionEnabled_;
};

// The query of the request, copied; the writer reads the page from the statistics collector.
class GetHistoryResponse final : public Response, public HistoryQuery {
public:
    using HistoryQuery::HistoryQuery;
};

using GraphsNode = Metrics::StatisticsCollectorInterface::GraphsNode;

class GetGraphsResponse final : public ValueResponse<std::vector<GraphsNode>> {
public:
    using ValueResponse::ValueResponse;
    const std::vector<GraphsNode>& Nodes() const { return Value(); }
};

class GetStatisticsResponse final : public Response {
public:
    GetStatisticsResponse(std::uint64_t blocked, std::uint64_t trusted, std::uint64_t restored,
                          std::uint64_t whiteListCount, std::uint64_t blackListCount,
                          std::uint64_t backupWhiteListCount)
        : blocked_(blocked),
          trusted_(trusted),
          restored_(restored),
          whiteListCount_(whiteListCount),
          blackListCount_(blackListCount),
          backupWhiteListCount_(backupWhiteListCount)
    {
    }
    const std::uint64_t& Blocked() const { return blocked_; }
    const std::uint64_t& Trusted() const { return trusted_; }
    const std::uint64_t& Restored() const { return restored_; }
    const std::uint64_t& WhiteListCount() const { return whiteListCount_; }
    const std::uint64_t& BlackListCount() const { return blackListCount_; }
    const std::uint64_t& BackupWhiteListCount() const { return backupWhiteListCount_; }

private:
    std::uint64_t blocked_;
    std::uint64_t trusted_;
    std::uint64_t restored_;
    std::uint64_t whiteListCount_;
    std::uint64_t blackListCount_;
    std::uint64_t backupWhiteListCount_;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
