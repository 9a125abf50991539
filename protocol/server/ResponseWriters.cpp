// The writers of the management server: the status and document of each response class.

#include "protocol/server/HistoryEventVisitor.h"
#include "protocol/server/ImagePathGrouping.h"
#include "protocol/server/ProcessImageJson.h"
#include "protocol/server/Server.h"
#include "protocol/text/EnumerationTexts.h"

#include "common/encoding/StrictUtf8.h"
#include "common/logging/Logger.h"

#include <boost/core/demangle.hpp>

#include <limits>
#include <list>
#include <sstream>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

namespace P = Protocol;
using Dravik::Http::Status;

// Logs and nothing more: the caller still has to send an answer, or the client would be left
// waiting.
void WarnUnknownCode(const P::Response& response)
{
    LOG_WARNING << "Unknown error code in " << boost::core::demangle(typeid(response).name());
}

// Starts as an object, so an empty list would be written as {} and not as null. When a name comes
// twice, the later value replaces the earlier one.
Json::Value Members(std::initializer_list<std::pair<const char*, Json::Value>> members)
{
    Json::Value object(Json::objectValue);
    for (const auto& [name, value] : members) {
        object[name] = value;
    }
    return object;
}

Json::Value PolicyError(const char* code)
{
    return Members({{"code", code}, {"domain", "General"}});
}

Json::Value WideList(const std::vector<std::wstring>& items)
{
    // Made an array from the start, so an empty list is written as [] and not as null. One item
    // that cannot be converted throws and ends the whole list.
    Json::Value list(Json::arrayValue);
    for (const std::wstring& item : items) {
        list.append(Common::StrictWideToUtf8(item));
    }
    return list;
}

// One connection identity "host\domain\user" as its three parts; a part with no backslash
// after it takes the whole rest (so "host\user" gives the user as domain and user name).
Json::Value WriteConnectionIdentity(const std::wstring& item)
{
    // "PC\CORP\ann" gives PC, CORP and ann. With "PC\ann" the second take finds no backslash and
    // returns "ann" without removing it, so the user name is "ann" too. A text with no backslash
    // fills all three parts. Further backslashes stay in the user name: "a\b\c\d" ends with "c\d".
    std::string rest = Common::StrictWideToUtf8(item);
    const auto take = [&rest] {
        const std::size_t backslash = rest.find('\\');
        if (backslash == std::string::npos) {
            return rest;
        }
        std::string part = rest.substr(0, backslash);
        rest.erase(0, backslash + 1);
        return part;
    };
    Json::Value identity;
    identity["hostName"] = take();
    identity["domainName"] = take();
    identity["userName"] = rest;
    return identity;
}

Json::Value Series(const std::list<std::uint64_t>& values)
{
    Json::Value series(Json::arrayValue);
    for (const std::uint64_t value : values) {
        series.append(Json::UInt64(value));
    }
    return series;
}

// The three counts are written for each node even when zero, while an empty series is left out. A
// reader must therefore treat a missing "history" or "historyBlocked" as no values.
Json::Value WriteGraphs(const std::vector<P::GraphsNode>& nodes)
{
    Json::Value graphs(Json::arrayValue);
    for (const P::GraphsNode& node : nodes) {
        Json::Value written;
        written["totalProcesses"] = Json::UInt64(node.totalProcesses);
        written["watchedProcesses"] = Json::UInt64(node.watchedProcesses);
        written["protectedFiles"] = Json::UInt64(node.protectedFiles);
        if (!node.history.empty()) {
            written["history"] = Series(node.history);
        }
        if (!node.historyBlocked.empty()) {
            written["historyBlocked"] = Series(node.historyBlocked);
        }
        graphs.append(std::move(written));
    }
    return graphs;
}

// Both paths are written whatever the state is, so a client has to read "restoreStatus" before it
// relies on "recoveredPath".
Json::Value WriteRestoreResult(const std::wstring& path, const FileRestorationInterface::RestoreInfo& info)
{
    Json::Value file;
    file["path"] = Common::StrictWideToUtf8(path);
    file["recoveredPath"] = Common::StrictWideToUtf8(info.restoredPath);
    file["restoreStatus"] = std::string(P::RestoreStateName(info.state));
    return file;
}

// a + b, or the largest value when the sum does not fit.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    // Compares with the maximum minus b, since the sum itself would wrap before it could be
    // tested. With a at the maximum and b = 1 the test holds, and the maximum is returned.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A negative value wraps to the top of the range: -1 becomes 18446744073709551615.
std::uint64_t Unsigned(std::int64_t value)
{
    return static_cast<std::uint64_t>(value);
}

}  // namespace

// Results 1 to 3 reach the client unchanged as the error code. Any other non-zero result is logged
// and sent as 255, so the client does not see the number itself.
void Server::Respond(SessionPointer session, const P::ChangeNetworkFileProtectionSettingsResponse& response) const
{
    switch (response.Result()) {
    case 0: return SendErrorCode(std::move(session), Status::Ok, 0);
    case 1:
    case 2:
    case 3: return SendErrorCode(std::move(session), Status::InternalServerError, response.Result());
    default:
        WarnUnknownCode(response);
        return SendErrorCode(std::move(session), Status::InternalServerError, 255);
    }
}

// Disabling what is already disabled counts as success, so repeating the request does no harm to
// the client. A missing configuration and an unknown result get the same error document; the
// unknown one is also logged.
void Server::Respond(SessionPointer session, const P::ChangePolicyResponse& response) const
{
    switch (response.Result()) {
    case P::PolicyChangeResult::Success:
    case P::PolicyChangeResult::AlreadyDisabled: return SendStatus(std::move(session), Status::NoContent);
    case P::PolicyChangeResult::NoConfiguration: break;
    default: WarnUnknownCode(response); break;
    }
    SendJson(std::move(session), Status::InternalServerError, PolicyError("InternalServerError"));
}

// The error code is 0 in success and failure alike, so the HTTP status is what tells them apart.
// Result 1 and an unknown result differ in the log line alone.
void Server::Respond(SessionPointer session, const P::ChangeSnapshotStorageResponse& response) const
{
    switch (response.Result()) {
    case 0: return SendErrorCode(std::move(session), Status::Ok, 0);
    case 1: return SendErrorCode(std::move(session), Status::InternalServerError, 0);
    default:
        WarnUnknownCode(response);
        return SendErrorCode(std::move(session), Status::InternalServerError, 0);
    }
}

// Each failure gives the same code 1 with BadRequest, so the client learns that the list was not
// changed but not why.
void Server::Respond(SessionPointer session, const P::ChangeUserConnectionListResponse& response) const
{
    if (response.Result() == P::ListChangeResult::Success) {
        return SendErrorCode(std::move(session), Status::Ok, 0);
    }
    SendErrorCode(std::move(session), Status::BadRequest, 1);
}

void Server::Respond(SessionPointer session, const P::ChangeUserPathListResponse& response) const
{
    // Stays 1 for results that have no code of their own. The numbers 4 to 7 are what clients tell
    // the causes apart by, so a new cause needs a new number and must not reuse one of these.
    std::uint32_t code = 1;
    switch (response.Result()) {
    case P::ListChangeResult::Success: return SendErrorCode(std::move(session), Status::Ok, 0);
    case P::ListChangeResult::InOppositeList: code = 4; break;
    case P::ListChangeResult::NetworkPath: code = 5; break;
    case P::ListChangeResult::InvalidPath: code = 6; break;
    case P::ListChangeResult::MakerSignedImage: code = 7; break;
    default: break;  // SessionNotStarted, NotApplied and unknown values
    }
    SendErrorCode(std::move(session), Status::BadRequest, code);
}

// A refused configuration (result 1) is told from an internal failure by the status, 422 against
// 500, since both carry error code 0.
void Server::Respond(SessionPointer session, const P::ConfigResponse& response) const
{
    switch (response.Result()) {
    case 0: return SendErrorCode(std::move(session), Status::Ok, 0);
    case 1: return SendErrorCode(std::move(session), Status::UnprocessableEntity, 0);
    default:
        WarnUnknownCode(response);
        return SendErrorCode(std::move(session), Status::InternalServerError, 0);
    }
}

// The response is not looked at: reaching this writer is the success. The heartbeat and update
// writers below work the same way.
void Server::Respond(SessionPointer session, const P::FlushLogsResponse&) const
{
    SendErrorCode(std::move(session), Status::Ok, 0);
}

void Server::Respond(SessionPointer session, const P::HeartbeatResponse&) const
{
    SendErrorCode(std::move(session), Status::Ok, 0);
}

void Server::Respond(SessionPointer session, const P::UpdateResponse&) const
{
    SendErrorCode(std::move(session), Status::Ok, 0);
}

// Success sends the raw PNG bytes as the body, not JSON. It goes through Send, which logs the size
// in place of the content.
void Server::Respond(SessionPointer session, const P::GetIconResponse& response) const
{
    switch (response.Result()) {
    case 0:
        // Result 0 does not guarantee an icon. Without this test an empty optional would be read;
        // as it is, the client gets an internal error.
        if (const auto& icon = response.Icon()) {
            // Built from a pair of iterators, so zero bytes inside the image do not end the
            // string.
            return Send(std::move(session), Status::Ok, std::string(icon->Png.begin(), icon->Png.end()));
        }
        return SendErrorCode(std::move(session), Status::InternalServerError, 0);
    case 1: return SendErrorCode(std::move(session), Status::NotFound, 0);
    case 2: return SendErrorCode(std::move(session), Status::InternalServerError, 0);
    default:
        WarnUnknownCode(response);
        return SendErrorCode(std::move(session), Status::InternalServerError, 0);
    }
}

void Server::Respond(SessionPointer session, const P::ThreatAffectedFilesResponse& response) const
{
    switch (response.Result()) {
    case 0: {
        // A known threat without affected files is answered with Ok and [], while an unknown
        // threat gets NotFound with code 1.
        Json::Value files(Json::arrayValue);
        for (const auto& [path, info] : response.AffectedFiles()) {
            files.append(WriteRestoreResult(path, info));
        }
        return SendJson(std::move(session), Status::Ok, files);
    }
    case 1: return SendErrorCode(std::move(session), Status::NotFound, 1);
    case 2: return SendErrorCode(std::move(session), Status::InternalServerError, 0);
    default:
        WarnUnknownCode(response);
        return SendErrorCode(std::move(session), Status::InternalServerError, 255);
    }
}

// Sends a status word when there is a state to tell and an error code when there is not. Full and
// partial restoration both become "Finished", so the client has to ask for the affected files to
// learn how each one fared.
void Server::Respond(SessionPointer session, const P::ThreatRestoreStatusResponse& response) const
{
    const char* status = "Unknown";
    switch (response.Status()) {
    case P::ThreatRestoreStatus::NotStarted: status = "NotStarted"; break;
    case P::ThreatRestoreStatus::InProgress: status = "InProgress"; break;
    case P::ThreatRestoreStatus::Restored:
    case P::ThreatRestoreStatus::PartiallyRestored: status = "Finished"; break;
    case P::ThreatRestoreStatus::ThreatNotFound:
    case P::ThreatRestoreStatus::NoRestoreInformation:
        return SendErrorCode(std::move(session), Status::NotFound, 255);
    // The value 6 is compared as a number and answered as an internal error. Other values without
    // a case keep the word "Unknown" and are sent with Ok.
    default:
        if (static_cast<std::uint32_t>(response.Status()) == 6) {
            return SendErrorCode(std::move(session), Status::InternalServerError, 0);
        }
        break;
    }
    SendJson(std::move(session), Status::Ok, Members({{"status", status}}));
}

// ActionFailed and an unknown result give the client the same document and status. The warning in
// the log is what tells them apart for a maintainer.
void Server::Respond(SessionPointer session, const P::UserActionResponse& response) const
{
    switch (response.Result()) {
    case P::UserActionResult::Success: return SendStatus(std::move(session), Status::NoContent);
    case P::UserActionResult::IdNotFound:
        return SendJson(std::move(session), Status::BadRequest, Members({{"errorType", "IdNotFound"}}));
    case P::UserActionResult::ActionFailed:
        return SendJson(std::move(session), Status::InternalServerError, Members({{"errorType", "Unknown"}}));
    default:
        WarnUnknownCode(response);
        return SendJson(std::move(session), Status::InternalServerError, Members({{"errorType", "Unknown"}}));
    }
}

// Without a plan there is nothing to write, so the answer is BadRequest with an error document.
// The test must stay ahead of the dereference below.
void Server::Respond(SessionPointer session, const P::GetPolicyResponse& response) const
{
    if (!response.Plan()) {
        return SendJson(std::move(session), Status::BadRequest, PolicyError("BadRequestError"));
    }
    const P::PolicyPlan& plan = *response.Plan();
    Json::Value policy;
    // The keys are part of the interface to clients and spelled exactly as here, starting with a
    // capital letter unlike those of the other answers. JsonCpp sorts object members by name, so
    // the order of these lines does not show in the text sent.
    policy["BackupProtectionWhitelist"] = WideList(plan.BackupProtectionWhitelist);
    policy["ProcessBlacklist"] = WideList(plan.ProcessBlacklist);
    policy["UnmonitoredFilelist"] = WideList(plan.UnmonitoredFilelist);
    policy["ProcessWhitelist"] = WideList(plan.ProcessWhitelist);
    policy["ConnectionBlacklist"] = WideList(plan.ConnectionBlacklist);
    policy["ConnectionWhitelist"] = WideList(plan.ConnectionWhitelist);
    policy["CryptominingActionOnDetection"] = std::string(P::DetectionActionName(plan.CryptominingActionOnDetection));
    policy["RansomwareActionOnDetection"] = std::string(P::DetectionActionName(plan.RansomwareActionOnDetection));
    policy["BackupAlertEnabled"] = plan.BackupAlertEnabled;
    policy["BackupProtectionEnabled"] = plan.BackupProtectionEnabled;
    policy["BackupProtectionWhitelistEnabled"] = plan.BackupProtectionWhitelistEnabled;
    policy["CryptominingProtectionEnabled"] = plan.CryptominingProtectionEnabled;
    policy["FileProtectionEnabled"] = plan.FileProtectionEnabled;
    policy["NetworkClientProtectionEnabled"] = plan.NetworkClientProtectionEnabled;
    policy["SelfDefenseEnabled"] = plan.SelfDefenseEnabled;
    policy["NetworkServerProtectionEnabled"] = plan.NetworkServerProtectionEnabled;
    policy["NetworkClientProtectionRestorePath"] = Common::StrictWideToUtf8(plan.NetworkClientProtectionRestorePath);
    SendJson(std::move(session), Status::Ok, policy);
}

void Server::Respond(SessionPointer session, const P::GetNetworkFileProtectionSettingsResponse& response) const
{
    SendJson(std::move(session), Status::Ok,
             Members({{"recoveredFilesFolder", Common::StrictWideToUtf8(response.RecoveredFilesFolder())}}));
}

void Server::Respond(SessionPointer session, const P::GetPasswordProtectionStatusResponse& response) const
{
    SendJson(std::move(session), Status::Ok,
             Members({{"passwordProtectionEnabled", response.PasswordProtectionEnabled()}}));
}

void Server::Respond(SessionPointer session, const P::GetSessionFilesMonitoringResponse& response) const
{
    SendJson(std::move(session), Status::Ok, Members({{"filesMonitored", response.FilesMonitored()}}));
}

// The status is Ok whatever the check found; the client must read "result" to learn the outcome.
// CheckPassword in the server calls this from its queued check.
void Server::Respond(SessionPointer session, const P::UninstallPasswordValidationResponse& response) const
{
    SendJson(std::move(session), Status::Ok, Members({{"result", response.Result()}}));
}

// Every switch is written whether on or off, so a client need not give a missing key a meaning.
void Server::Respond(SessionPointer session, const P::GetStatesResponse& response) const
{
    SendJson(std::move(session), Status::Ok,
             Members({{"autoFileRestore", response.AutoFileRestore()},
                      {"backupProtectionEnabled", response.BackupProtectionEnabled()},
                      {"backupProtectionWhitelistEnabled", response.BackupProtectionWhitelistEnabled()},
                      {"cryptominingProtectionEnabled", response.CryptominingProtectionEnabled()},
                      {"fileProtectionEnabled", response.FileProtectionEnabled()},
                      {"selfDefenseEnabled", response.SelfDefenseEnabled()},
                      {"sessionEnabled", response.SessionEnabled()},
                      {"mbrProtectionEnabled", response.MbrProtectionEnabled()},
                      {"mlTelemetryEnabled", response.MlTelemetryEnabled()},
                      {"networkFileProtectionEnabled", response.NetworkFileProtectionEnabled()}}));
}

// The casts pick JsonCpp's unsigned 64-bit type, so large counts are neither cut to 32 bits nor
// written as negative numbers.
void Server::Respond(SessionPointer session, const P::GetStatisticsResponse& response) const
{
    SendJson(std::move(session), Status::Ok,
             Members({{"blocked", Json::UInt64(response.Blocked())},
                      {"trusted", Json::UInt64(response.Trusted())},
                      {"restored", Json::UInt64(response.Restored())},
                      {"whiteListCount", Json::UInt64(response.WhiteListCount())},
                      {"blackListCount", Json::UInt64(response.BlackListCount())},
                      {"backupWhiteListCount", Json::UInt64(response.BackupWhiteListCount())}}));
}

void Server::Respond(SessionPointer session, const P::GetUserConnectionListResponse& response) const
{
    Json::Value items(Json::arrayValue);
    for (const std::wstring& item : response.Items()) {
        items.append(WriteConnectionIdentity(item));
    }
    SendJson(std::move(session), Status::Ok, items);
}

// One kind holds for the whole list, so its items are either all masks or all images. For images
// the cost grows with the list, as the version information is read for each item.
void Server::Respond(SessionPointer session, const P::GetUserPathListResponse& response) const
{
    Json::Value items(Json::arrayValue);
    for (const P::PathListItem& item : response.Items()) {
        items.append(WritePathListEntry(item, response.Kind(), *processes_, *fileInfo_, port_));
    }
    SendJson(std::move(session), Status::Ok, items);
}

void Server::Respond(SessionPointer session, const P::GetGraphsResponse& response) const
{
    SendJson(std::move(session), Status::Ok, WriteGraphs(response.Nodes()));
}

// Works in two passes. The first looks up each process id and gathers the running ones into groups
// that share an image path; the second writes one object per group, so the version information is
// read once per image and not once per process.
void Server::Respond(SessionPointer session, const P::GetWatchedProcessesResponse& response) const
{
    // Hash and equality must agree: two paths that SameImagePath calls equal need the same
    // HashPath value. Otherwise the map could miss an existing group, and one image would be
    // listed twice.
    struct PathHash {
        std::size_t operator()(const std::wstring& path) const noexcept { return HashPath(path); }
    };
    struct PathEqual {
        bool operator()(const std::wstring& a, const std::wstring& b) const { return SameImagePath(a, b); }
    };
    struct Group {
        std::wstring path;  // of the group's first member
        Json::Value internalPids{Json::arrayValue};
        Json::Value pids{Json::arrayValue};
        Json::Value monitoredReasons{Json::arrayValue};
    };
    // Groups in the order their first member came, found by path through the hash map.
    std::vector<Group> groups;
    // Holds positions in the vector, not pointers or references, because the vector moves its
    // elements when it grows.
    std::unordered_map<std::wstring, std::size_t, PathHash, PathEqual> groupOfPath;
    for (const P::InternalProcessId id : response.Processes()) {
        // Declared inside the loop so that it starts empty for each process. Declared outside, a
        // reason found for one process could be carried over to the next.
        boost::optional<Protection::MonitoredReason> reason;
        const auto info = processes_->FindProcessInfo(id, &reason);
        // Processes that are unknown by now, or have ended, are left out without an error. Groups
        // come from running processes alone, so none of them has an empty "pids".
        if (!info || !info->running) {
            continue;
        }
        // Offers the position the next group would get. With two groups present a new path is
        // stored as 2, and the push_back below must follow at once to make that position exist. A
        // known path keeps its own position, and nothing is added.
        const auto [found, added] = groupOfPath.try_emplace(info->imagePath, groups.size());
        if (added) {
            groups.push_back(Group{info->imagePath});
        }
        // Taken after the push_back, which may move the elements and would leave an earlier
        // reference dangling.
        Group& group = groups[found->second];
        // This list and "pids" are filled together, so the same position in both means the same
        // process.
        group.internalPids.append(Json::UInt(static_cast<std::uint32_t>(info->internalId.Value())));
        group.pids.append(Json::UInt(info->systemWideId.Value()));
        // Processes without a reason add nothing, so this list may be shorter than "pids" and its
        // positions do not match. Three processes of which one has a reason give a single entry.
        if (reason) {
            group.monitoredReasons.append(std::string(P::MonitoredReasonName(*reason)));
        }
    }
    Json::Value processes(Json::arrayValue);
    for (Group& group : groups) {
        // Uses the spelling of the group's first member, although the others may be spelled
        // differently and still count as the same path.
        Json::Value image = WriteProcessImage(group.path, *processes_, *fileInfo_, port_);
        image["internalPids"] = std::move(group.internalPids);
        image["pids"] = std::move(group.pids);
        if (!group.monitoredReasons.empty()) {
            image["monitoredReason"] = std::move(group.monitoredReasons);
        }
        processes.append(std::move(image));
    }
    SendJson(std::move(session), Status::Ok, processes);
}

// Walks the stored events from the positions the response names, lets one visitor write them into
// an array, and then derives from the ids it saw where the neighbouring pages begin. The walks
// must come first, since the visitor has no smallest or largest id before them.
void Server::Respond(SessionPointer session, const P::GetHistoryResponse& response) const
{
    // The reader always gives a limit with a position; without one the walk is not limited.
    const std::uint64_t limit =
        response.Limit() ? Unsigned(*response.Limit()) : std::numeric_limits<std::uint64_t>::max();
    // Filled through the visitor during the walks, so it may be moved into the page only after the
    // last of them.
    Json::Value data(Json::arrayValue);
    EventVisitor visitor(data, *timeAdjustor_);
    const auto visit = [&visitor](const Statistics::Event& event) {
        // The collector hands its events as const; the visitor only reads them.
        const_cast<Statistics::Event&>(event).Accept(visitor);
    };
    // One is added because the "before" given out below is the smallest id minus one. A page whose
    // smallest id is 42 offers 41, and a request with 41 walks with the bound 42. The saturating
    // sum keeps the largest position from wrapping to 0.
    if (response.Before()) {
        statistics_->VisitEventsBefore(limit, SaturatingAdd(Unsigned(*response.Before()), 1), visit);
    }
    // Passed on without the added one, unlike "before": the "after" given out below is already the
    // largest id plus one. The three tests are independent, so a response with more than one
    // position runs more than one walk into the same array.
    if (response.After()) {
        statistics_->VisitEventsAfter(limit, Unsigned(*response.After()), visit);
    }
    if (response.Offset()) {
        statistics_->VisitEventsWithOffset(limit, Unsigned(*response.Offset()), visit);
    }
    // The ids are gathered into one warning for the page, so many such events do not fill the log
    // with a line each.
    if (!visitor.UntimedIds().empty()) {
        std::ostringstream ids;
        for (const std::uint32_t id : visitor.UntimedIds()) {
            // The stream position is 0 before the first id, so no comma leads the list: 3 and 7
            // become "3, 7".
            ids << (ids.tellp() > 0 ? ", " : "") << id;
        }
        LOG_WARNING << "History events written without time since their stored time is not a usable number: "
                    << ids.str();
    }

    const std::uint64_t total = statistics_->GetEventsCount();
    Json::Value pagination;
    pagination["total"] = Json::UInt64(total);
    // Written when the response has one; the maximum that stands in for a missing limit is not
    // shown to the client.
    if (response.Limit()) {
        pagination["limit"] = Json::UInt64(limit);
    }
    if (response.Offset()) {
        pagination["offset"] = Json::UInt64(Unsigned(*response.Offset()));
    }
    // Left out when the page reaches id 0, as nothing comes before it; the test also keeps the
    // subtraction from wrapping. An empty page has no smallest id and gets no "before" either.
    if (visitor.SmallestId() && *visitor.SmallestId() != 0) {
        pagination["before"] = Json::UInt64(*visitor.SmallestId() - 1);
    }
    // Treats ids as counting up from 0. With a total of 100, a largest id of 59 gives "after" 60,
    // while 99 gives none, since 100 is not below 100. The id is widened before one is added, so a
    // 32-bit id at its maximum does not wrap.
    if (visitor.LargestId() && std::uint64_t(*visitor.LargestId()) + 1 < total) {
        pagination["after"] = Json::UInt64(std::uint64_t(*visitor.LargestId()) + 1);
    }
    Json::Value page;
    page["data"] = std::move(data);
    page["pagination"] = std::move(pagination);
    SendJson(std::move(session), Status::Ok, page);
}

}  // namespace Morvane::Dravik::Tervalis::Http
