#pragma once

// The management server: the HTTP/1.1 interface with JSON bodies through which the user
// interface and the local management agent query and change the service. It owns a library
// server listening on 127.0.0.1 and the port, registers one route per method and path (35
// routes for 34 request types), and answers each request in four steps:
//
//   reception      (ServerReception.h) once the header is in, before the body is read, refuses
//                  a non-loopback Host with 400 and an Origin other than its own loopback address
//                  with 403, refuses a body over 4 KiB on the four routes open to every local user
//                  with 413 and asks Authorize (401 when refused); then lets the route's reader
//                  build the request object (500 {"errorCode": 255} when it cannot);
//   authorization  (ServerAuthorization.cpp) the bearer token of "Authorization", taken only
//                  from a connection of root or of the service's own user (MayHoldToken) and
//                  verified by the agent core's authenticator while authentication is required,
//                  off the HTTP thread (TokenChecks.h): the request goes on, back on the HTTP
//                  thread, once the token is accepted; refused policy changes feed a failure
//                  streak that raises the failed-policy alert;
//   posting        27 request types are handled off the HTTP thread, in order, one at a time:
//                  the twelve list routes and the three policy operations, which change or read
//                  the user lists and take time growing with them, are read and handled on the
//                  server's own list queue (a thread of its own), so that a long list never holds
//                  up the HTTP thread or the service executor, which judges file changes; the
//                  other twelve on the service executor; the seven quick ones (health check, log
//                  flush, states, config, network file protection settings, both
//                  uninstall-password routes) at once on the HTTP thread, the password check on
//                  its client user's queue (PasswordCheckQueues.h);
//   handling       the request handler's answer goes out through the writer of its response
//                  class.
//
// The senders and writers below are the last step:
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

#include "protocol/server/PasswordCheckQueues.h"
#include "protocol/server/ServerInterface.h"
#include "protocol/server/TokenChecks.h"

#include "http/Request.h"
#include "http/ServerInterface.h"
#include "http/ServerSessionInterface.h"
#include "http/Status.h"
#include "protocol/types/Responses.h"
#include "protocol/types/ThreatAffectedFilesResponse.h"

#include "contracts/agent_client/AuthenticatorInterface.h"
#include "common/async/ExecutorInterface.h"
#include "common/logging/RateLimitedLine.h"
#include "common/time/ClockInterface.h"
#include "common/time/TimeAdjustorInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace Morvane::Dravik::Tervalis {
class UserAlerterInterface;
namespace Protocol {
class RequestHandlerInterface;
class UninstallPasswordValidationRequest;
}
}  // namespace Morvane::Dravik::Tervalis

namespace Morvane::Dravik::Tervalis::Http {

using SessionPointer = std::shared_ptr<Dravik::Http::ServerSessionInterface>;
using TimeAdjustor = Common::TimeAdjustorInterface<boost::posix_time::ptime>;

class Server final : public Protocol::ServerInterface {
public:
    // The port is the one the library server was built with, and the one written into icon
    // addresses. Posted requests run on the service executor or the list queue. The writers
    // read the process information collection, the statistics collector, the file information
    // provider and the time adjustor (history times are local and written as UTC). The request
    // handler and the library server become the server's; the service executor, the
    // authenticator, the user alerter and the clock are borrowed and must outlive it. The alert
    // interval is the length in seconds a streak of refused policy changes must reach before
    // the alert; the flag is the service-wide "AuthenticationRequired". No pointer may be null.
    // The routes are registered here; nothing listens before Start.
    //
    // Posted tasks refer to the server: stop the service executor (which runs or drops its
    // queue) before the server is destroyed. Stop and the destructor end the list queue: the
    // request under way finishes (its answer may find the library server stopped) and those
    // still queued are dropped unanswered; the destructor joins its thread.
    Server(std::uint16_t port, Async::ExecutorInterface& serviceExecutor,
           std::shared_ptr<Protection::ProcessInfoCollectionInterface> processes,
           std::shared_ptr<const Metrics::StatisticsCollectorInterface> statistics,
           std::shared_ptr<FileInfoProviderInterface> fileInfo,
           std::unique_ptr<Protocol::RequestHandlerInterface> handler,
           std::unique_ptr<Dravik::Http::ServerInterface> libraryServer,
           Kesh::Auth::AuthenticatorInterface& authenticator, std::shared_ptr<const TimeAdjustor> timeAdjustor,
           UserAlerterInterface& alerter, const Common::ClockInterface& clock, std::int64_t alertIntervalSeconds,
           bool authenticationRequired);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Logs "HTTP server is starting" and starts the library server.
    void Start() override;
    // Stops the library server and logs "HTTP server has stopped"; the list queue takes no
    // further request.
    void Stop() override;
    void ForwardToHandler() override;

    // Read on the HTTP thread for every request; written when the service-wide settings change.
    bool IsAuthenticationRequired() const;
    void SetAuthenticationRequired(bool required) override;

    // The value of the named header, whatever the letter case of its name; nothing when absent.
    static std::optional<std::string> FindHeader(const Dravik::Http::Request& request, std::string_view name);
    // What follows the first "Bearer " (any letter case, anywhere in the value), unchanged;
    // nothing when the value holds no "Bearer ".
    static std::optional<std::string> ExtractBearerToken(std::string_view value);
    // True for the users whose connections may bring a bearer token: root and the user this
    // process runs as. The agent core, which issues the tokens, runs as one of them (its pipe is
    // trusted only then, platform/pipe/PipeClient.h), so a token was issued to one of them;
    // another user who has one took it from them (from what root sent to a program that held
    // the port while the service did not). Nothing (a user that cannot be named) is none of
    // them.
    static bool MayHoldToken(const std::optional<std::uint32_t>& user);
    // Records one authorization outcome of a policy change and returns it: an accepted one ends
    // the streak; a refusal starts one, or, once the streak has lasted the alert interval in
    // whole seconds, raises the failed-policy alert and ends it. Any thread.
    bool TrackAuthorizationFailures(bool accepted);

    // The name of a status in log lines: 0 "UNKNOWN", 200 "OK", 204 "OK_NO_CONTENT",
    // 400 "BAD_REQUEST", 401 "UNAUTHORIZED", 404 "NOT_FOUND", 500 "INTERNAL_SERVER_ERROR",
    // 403 "FORBIDDEN", any other (422 included) "Unknown Status".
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

    // Reception, authorization, posting and handling of one request type R (ServerReception.h).
    // Screen is the route's header check: once the header is in, before the body is read, it
    // refuses a foreign client and, with 401, a request whose token is missing or refused (the
    // connection is then closed, its body unread); otherwise it lets the body be read. Receive
    // takes the whole request on the HTTP thread and reads it (there or on the list queue).
    template <class Reader>
    void Screen(SessionPointer session, std::function<void()> readBody);
    template <class Reader>
    void Receive(SessionPointer session);
    // Calls `done` once with the outcome: at once on the caller's thread, or on a token checker
    // thread once the agent core has answered (TokenChecks.h). The request is the session's;
    // the session is asked for its peer's user when the request brings a token.
    template <class R>
    void Authorize(const SessionPointer& session, const Dravik::Http::Request& request,
                   std::function<void(bool accepted)> done);
    template <class R>
    void Post(SessionPointer session, std::unique_ptr<R> request);
    template <class R>
    void Handle(SessionPointer session, const R& request);

    // The most a body of a route open to every local user may hold (a password, or nothing):
    // a larger one is refused with 413 before it is read, so that what a user without a token
    // makes the service hold is bounded by its connections (Dravik::Http::ServerLimits).
    static constexpr std::size_t OpenRouteBody = 4 * 1024;

private:
    void RegisterRoutes();
    // Answers a request that no route takes: 500 {"errorCode": 255}.
    void OnUnhandledRequest(SessionPointer session);
    // Answers, with a warning, a request whose Host is not this machine (a web page reaching the
    // loopback port by DNS rebinding) with 400 {"errorCode": 400}, and one that carries an Origin
    // other than this server's own loopback address (a cross-site, sandboxed, file: or extension
    // page) with 403 {"errorCode": 403}; true when it did.
    bool RefuseForeignClient(const SessionPointer& session, const Dravik::Http::Request& request) const;
    // Handle on the service executor or the list queue: what it throws is logged and answered
    // with 500.
    template <class R>
    void HandlePosted(const SessionPointer& session, const R& request);
    // Reads the request and handles it, posts it or answers 500 when it cannot be read; on the
    // HTTP thread, or on the list queue for its requests.
    template <class Reader>
    void ReadAndDispatch(const SessionPointer& session, const Dravik::Http::Request& request);
    // The token check of every request type that needs one, without the streak. A token on a
    // connection of a user that may not hold one is refused, whatever it is, before it goes to
    // the agent core.
    void AuthorizeToken(const SessionPointer& session, const Dravik::Http::Request& request,
                        std::function<void(bool accepted)> done);
    // Checks the uninstall password and answers, at once or, during a burst of wrong ones from
    // the client's user, after the pacer's wait on that user's queue (PasswordCheckQueues.h).
    void CheckPassword(SessionPointer session,
                       std::shared_ptr<const Protocol::UninstallPasswordValidationRequest> request);
    // Refuses further requests to the list queue, drops those queued, lets the one under way
    // finish and joins the thread.
    void EndListQueue() noexcept;

    std::unique_ptr<Dravik::Http::ServerInterface> libraryServer_;
    Kesh::Auth::AuthenticatorInterface& authenticator_;
    std::uint16_t port_;
    std::atomic<bool> authenticationRequired_;
    Async::ExecutorInterface& serviceExecutor_;
    std::shared_ptr<Protection::ProcessInfoCollectionInterface> processes_;
    std::shared_ptr<const Metrics::StatisticsCollectorInterface> statistics_;
    std::shared_ptr<FileInfoProviderInterface> fileInfo_;
    std::unique_ptr<Protocol::RequestHandlerInterface> handler_;
    std::shared_ptr<const TimeAdjustor> timeAdjustor_;
    UserAlerterInterface& alerter_;
    const Common::ClockInterface& clock_;
    std::mutex failureStreakLock_;
    std::optional<Common::ClockInterface::TimePoint> failureStreakStart_;
    std::int64_t alertIntervalSeconds_;
    // The lines about refused requests, at most one a minute per kind (RateLimitedLine.h).
    mutable Logging::RateLimitedLine foreignClientLines_;
    Logging::RateLimitedLine tokenLines_;
    Logging::RateLimitedLine tokenHolderLines_;
    Logging::RateLimitedLine unauthorizedLines_;
    Logging::RateLimitedLine unhandledLines_;
    // Requests that fail in their reader or handler.
    mutable Logging::RateLimitedLine failureLines_;
    // Destroyed first: their threads are joined before the handler and the rest go.
    std::unique_ptr<PasswordCheckQueues> passwordChecks_;
    std::unique_ptr<TokenChecks> tokenChecks_;
    // The list routes' and policy operations' queue and its thread, joined by the destructor.
    std::unique_ptr<Async::ExecutorInterface> listQueue_;
    std::atomic<bool> listQueueEnded_{false};
    std::thread listThread_;
};

}  // namespace Morvane::Dravik::Tervalis::Http
