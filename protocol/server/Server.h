#pragma once

// The management server, as far as answering goes: the four senders every answer leaves
// through, and one writer (`Respond`) per response class that chooses the HTTP status from the
// response and writes its document. Routes, reception, authorization and posting complete the
// class elsewhere.
//
//   Server::SendErrorCode(session, Status::InternalServerError, 255);   // {"errorCode" : 255}
//   server.Respond(session, Protocol::ConfigResponse{1});                // 422 {"errorCode" : 0}
//   Server::MakeIconUrls("C:\\a.exe", 8080)
//       // {"32x32" : "http://127.0.0.1:8080/icons/QzpcYS5leGU="}
//
// The senders are class-level: they use only the session and may be called without a server,
// from any thread; each hands the session exactly one response, with no header, and logs
// "Sending HTTP response to <session> Status: <name>" at debug level. JSON is written by
// jsoncpp's stream writer with one tab of indentation and otherwise its defaults, so members
// come out in byte order of their names and non-ASCII characters as \u escapes.
//
// A writer sends exactly once, or throws before sending: a wide text that is no Unicode text
// (std::range_error "bad conversion") or memory exhausted. Writers run on the thread that
// handles the request, take no lock of their own and only read the server's members, which are
// set at construction.

#include "http/ServerSessionInterface.h"
#include "http/Status.h"
#include "protocol/types/Responses.h"
#include "protocol/types/ThreatAffectedFilesResponse.h"

#include "common/time/TimeAdjustorInterface.h"
#include "metrics/StatisticsCollectorInterface.h"
#include "protection/processes/ProcessInfoCollectionInterface.h"
#include "restoration/files/FileInfoProviderInterface.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Http {

using SessionPointer = std::shared_ptr<Dravik::Http::ServerSessionInterface>;
using TimeAdjustor = Common::TimeAdjustorInterface<boost::posix_time::ptime>;

class Server {
public:
    // What the writers read: the management port (for icon addresses), the process information
    // collection, the statistics collector, the file information provider and the time adjustor
    // (history times are local and written as UTC). None may be null.
    Server(std::uint16_t port, std::shared_ptr<Protection::ProcessInfoCollectionInterface> processes,
           std::shared_ptr<const Metrics::StatisticsCollectorInterface> statistics,
           std::shared_ptr<FileInfoProviderInterface> fileInfo, std::shared_ptr<const TimeAdjustor> timeAdjustor);

    // The name of a status in log lines: 0 "UNKNOWN", 200 "OK", 204 "OK_NO_CONTENT",
    // 400 "BAD_REQUEST", 401 "UNAUTHORIZED", 404 "NOT_FOUND", 500 "INTERNAL_SERVER_ERROR",
    // any other (422 included) "Unknown Status".
    static std::string StatusName(Dravik::Http::Status status);

    // The status and the bytes as they are. The debug line gives the body's size, not the bytes
    // (an icon's PNG bytes would put line breaks and control characters into the log).
    static void Send(SessionPointer session, Dravik::Http::Status status, std::string body);
    // The status with an empty body; the debug line ends with the status name.
    static void SendStatus(SessionPointer session, Dravik::Http::Status status);
    // The status and the value written as JSON; the debug line gives the JSON text.
    static void SendJson(SessionPointer session, Dravik::Http::Status status, const Json::Value& value);
    // The status and {"errorCode": code}.
    static void SendErrorCode(SessionPointer session, Dravik::Http::Status status, std::uint32_t code);

    // {"32x32": the address of the image's icon on this server}: plain HTTP on 127.0.0.1 and the
    // port, path "/icons/" and the base64 of the UTF-8 path with its "=" fill.
    static Json::Value MakeIconUrls(const std::string& path, std::uint16_t port);

    // The writers, one per response class.
    void Respond(SessionPointer session, const Protocol::ChangeNetworkFileProtectionSettingsResponse& response) const;
    void Respond(SessionPointer session, const Protocol::ChangePolicyResponse& response) const;
    void Respond(SessionPointer session, const Protocol::ChangeSnapshotStorageResponse& response) const;
    void Respond(SessionPointer session, const Protocol::ChangeUserConnectionListResponse& response) const;
    void Respond(SessionPointer session, const Protocol::ChangeUserPathListResponse& response) const;
    void Respond(SessionPointer session, const Protocol::ConfigResponse& response) const;
    void Respond(SessionPointer session, const Protocol::FlushLogsResponse& response) const;
    void Respond(SessionPointer session, const Protocol::HeartbeatResponse& response) const;
    void Respond(SessionPointer session, const Protocol::UpdateResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetIconResponse& response) const;
    void Respond(SessionPointer session, const Protocol::ThreatAffectedFilesResponse& response) const;
    void Respond(SessionPointer session, const Protocol::ThreatRestoreStatusResponse& response) const;
    void Respond(SessionPointer session, const Protocol::UserActionResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetPolicyResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetNetworkFileProtectionSettingsResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetPasswordProtectionStatusResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetSessionFilesMonitoringResponse& response) const;
    void Respond(SessionPointer session, const Protocol::UninstallPasswordValidationResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetStatesResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetStatisticsResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetUserConnectionListResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetUserPathListResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetGraphsResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetWatchedProcessesResponse& response) const;
    void Respond(SessionPointer session, const Protocol::GetHistoryResponse& response) const;

    // The history writer's visitor: one JSON object per stored event (HistoryEventVisitor.h).
    class EventVisitor;

private:
    std::uint16_t port_;
    std::shared_ptr<Protection::ProcessInfoCollectionInterface> processes_;
    std::shared_ptr<const Metrics::StatisticsCollectorInterface> statistics_;
    std::shared_ptr<FileInfoProviderInterface> fileInfo_;
    std::shared_ptr<const TimeAdjustor> timeAdjustor_;
};

}  // namespace Morvane::Dravik::Tervalis::Http
