// The route table of the management server and the answer of requests no route takes.

#include "protocol/server/ServerReception.h"

#include "protocol/readers/RequestReaders.h"

#include <string_view>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

using Dravik::Http::Method;
namespace P = Protocol;

// The path a route matches: the target up to the first '?' or '#'.
std::string_view PathOf(const std::string& target)
{
    return std::string_view(target).substr(0, target.find_first_of("?#"));
}

}  // namespace

// Every hash a plan may store can be sent to the validation route: escaped byte for byte, in
// {"passwordHash": "..."} with room for blanks.
static_assert(6 * MaxUninstallerPasswordHashBytes + 64 <= Server::OpenRouteBody);

void Server::RegisterRoutes()
{
    libraryServer_->SetDefaultHandler([this](SessionPointer session) { OnUnhandledRequest(std::move(session)); });
    struct Stages {
        Dravik::Http::SessionHandler receive;
        Dravik::Http::HeaderCheck screen;
    };
    const auto add = [this](Method method, const char* pattern, const Stages& stages) {
        // A failed addition is logged by the library.
        static_cast<void>(libraryServer_->AddHandler(pattern, method, stages.receive, stages.screen));
    };
    const auto bind = [this](auto reader) {
        using Reader = typename decltype(reader)::type;
        return Stages{[this](SessionPointer session) { Receive<Reader>(std::move(session)); },
                      [this](SessionPointer session, std::function<void()> readBody) {
                          Screen<Reader>(std::move(session), std::move(readBody));
                      }};
    };
    // A tag carrying a reader type without making a reader.
    using std::type_identity;

    add(Method::Get, "^/statistics$", bind(type_identity<GetStatisticsRequestReader>{}));
    add(Method::Get, "^/settings/networkfileprotection$",
        bind(type_identity<GetNetworkFileProtectionSettingsRequestReader>{}));
    add(Method::Put, "^/settings/networkfileprotection$",
        bind(type_identity<ChangeNetworkFileProtectionSettingsRequestReader>{}));
    add(Method::Get, "^/graphs$", bind(type_identity<GetGraphsRequestReader>{}));
    add(Method::Get, "^/history$", bind(type_identity<GetHistoryRequestReader>{}));
    add(Method::Get, "^/lists/excludes$", bind(type_identity<GetUserItemListRequestReader<P::GetExcludeListRequest>>{}));
    add(Method::Put, "^/lists/excludes$",
        bind(type_identity<ChangeUserPathListRequestReader<P::ChangeExcludeListRequest>>{}));
    add(Method::Get, "^/lists/processImages/white$",
        bind(type_identity<GetUserItemListRequestReader<P::GetUserWhitePathListRequest>>{}));
    add(Method::Put, "^/lists/processImages/white$",
        bind(type_identity<ChangeUserPathListRequestReader<P::ChangeUserWhitePathListRequest>>{}));
    add(Method::Get, "^/lists/processImages/black$",
        bind(type_identity<GetUserItemListRequestReader<P::GetUserBlackPathListRequest>>{}));
    add(Method::Put, "^/lists/processImages/black$",
        bind(type_identity<ChangeUserPathListRequestReader<P::ChangeUserBlackPathListRequest>>{}));
    add(Method::Get, "^/lists/connections/white$",
        bind(type_identity<GetUserItemListRequestReader<P::GetUserWhiteConnectionListRequest>>{}));
    add(Method::Put, "^/lists/connections/white$",
        bind(type_identity<ChangeUserConnectionListRequestReader<P::ChangeUserWhiteConnectionListRequest>>{}));
    add(Method::Get, "^/lists/connections/black$",
        bind(type_identity<GetUserItemListRequestReader<P::GetUserBlackConnectionListRequest>>{}));
    add(Method::Put, "^/lists/connections/black$",
        bind(type_identity<ChangeUserConnectionListRequestReader<P::ChangeUserBlackConnectionListRequest>>{}));
    add(Method::Get, "^/lists/processImages/watched$", bind(type_identity<GetWatchedProcessesRequestReader>{}));
    add(Method::Get, "^/lists/processImages/backupwhite$",
        bind(type_identity<GetUserItemListRequestReader<P::GetUserBackupWhitePathListRequest>>{}));
    add(Method::Put, "^/lists/processImages/backupwhite$",
        bind(type_identity<ChangeUserPathListRequestReader<P::ChangeUserBackupWhitePathListRequest>>{}));
    add(Method::Put, "^/update$", bind(type_identity<UpdateRequestReader<P::UpdateRequest>>{}));
    add(Method::Get, "^/api/tervalis/v2/healthcheck$", bind(type_identity<HeartbeatRequestReader>{}));
    add(Method::Put, "^/settings/snapshotstorage$", bind(type_identity<ChangeSnapshotStorageRequestReader>{}));
    add(Method::Get, "^/icons/.+$", bind(type_identity<GetIconRequestReader>{}));
    add(Method::Get, "^/settings/sessionfilemonitoringstatus$",
        bind(type_identity<GetSessionFilesMonitoringRequestReader>{}));
    add(Method::Get, "^/api/tervalis/v2/deployment$", bind(type_identity<GetPolicyRequestReader>{}));
    const auto changePolicy = bind(type_identity<ChangePolicyRequestReader>{});
    add(Method::Post, "^/api/tervalis/v2/deployment$", changePolicy);
    add(Method::Put, "^/api/tervalis/v2/deployment$", changePolicy);
    add(Method::Delete, "^/api/tervalis/v2/deployment$", bind(type_identity<DeletePolicyRequestReader>{}));
    add(Method::Post, "^/api/tervalis/v2/flushlogs$", bind(type_identity<FlushLogsRequestReader>{}));
    add(Method::Put, "^/api/tervalis/v2/useraction/threat$", bind(type_identity<ThreatUserActionRequestReader>{}));
    add(Method::Get, "^/api/tervalis/v2/useraction/threat/[0-9]+/affectedFiles$",
        bind(type_identity<ThreatAffectedFilesRequestReader>{}));
    add(Method::Get, "^/api/tervalis/v2/useraction/threat/[0-9]+/restoreStatus$",
        bind(type_identity<ThreatRestoreStatusRequestReader>{}));
    add(Method::Get, "^/api/tervalis/v2/states$", bind(type_identity<GetStatesRequestReader>{}));
    add(Method::Post, "^/api/tervalis/v2/uninstall-password-protection/validate$",
        bind(type_identity<UninstallPasswordValidationRequestReader>{}));
    add(Method::Get, "^/api/tervalis/v2/uninstall-password-protection/status$",
        bind(type_identity<GetPasswordProtectionStatusRequestReader>{}));
    add(Method::Put, "^/config$", bind(type_identity<ConfigRequestReader>{}));
}

void Server::OnUnhandledRequest(SessionPointer session)
{
    if (!session) {
        LOG_ERROR << "Exception while handling HTTP request: Session is not found";
        return;
    }
    const Dravik::Http::Request& request = session->GetRequest();
    if (RefuseForeignClient(session, request)) {
        return;
    }
    if (const auto leftOut = unhandledLines_.Admit()) {
        LOG_ERROR << "HTTP request " << static_cast<const void*>(session.get()) << " not handled ("
                  << PathOf(request.target) << ")" << Logging::RateLimitedLine::Note(*leftOut);
    }
    SendErrorCode(std::move(session), Dravik::Http::Status::InternalServerError, 255);
}

bool Server::RefuseForeignClient(const SessionPointer& session, const Dravik::Http::Request& request) const
{
    const auto host = request.headers.find("Host");
    const auto origin = request.headers.find("Origin");
    const bool hostRefused = !NamesLoopbackHost(request);
    if (!hostRefused && (origin == request.headers.end() || IsAllowedOrigin(origin->second, port_))) {
        return false;
    }
    if (const auto leftOut = foreignClientLines_.Admit()) {
        LOG_WARNING << "HTTP request " << static_cast<const void*>(session.get())
                    << " refused: it does not come from this machine (Host \""
                    << (host == request.headers.end() ? std::string() : host->second) << "\", Origin \""
                    << (origin == request.headers.end() ? std::string() : origin->second) << "\")"
                    << Logging::RateLimitedLine::Note(*leftOut);
    }
    if (hostRefused) {
        SendErrorCode(session, Dravik::Http::Status::BadRequest, 400);
    } else {
        SendErrorCode(session, Dravik::Http::Status::Forbidden, 403);
    }
    return true;
}

}  // namespace Morvane::Dravik::Tervalis::Http
