#pragma once

// The per-request-type steps of the management server: Receive (the route's handler),
// Authorize, Post and Handle. Only the route registration instantiates them; tests include this
// header to drive one step directly.

#include "protocol/server/Server.h"

#include "common/logging/Logger.h"
#include "protocol/handler/RequestHandlerInterface.h"
#include "protocol/readers/RequestReader.h"
#include "protocol/server/RequestDump.h"

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace Morvane::Dravik::Tervalis::Http {
namespace Detail {

template <class R, class... Types>
inline constexpr bool IsOneOf = (std::is_same_v<R, Types>|| ...);

// Handled on the HTTP thread; every other type is posted to the service executor or, for those
// below, to the list queue.
template <class R>
inline constexpr bool HandledAtOnce =
    IsOneOf<R, Protocol::ConfigRequest, Protocol::FlushLogsRequest, Protocol::GetNetworkFileProtectionSettingsRequest,
            Protocol::GetPasswordProtectionStatusRequest, Protocol::GetStatesRequest, Protocol::HeartbeatRequest,
            Protocol::UninstallPasswordValidationRequest>;

// Posted to the server's list queue rather than the service executor: the list routes and the
// policy operations, which change or read the user lists (and only they change them), so that
// they follow one another there and a long list never holds up the judgements of the service
// executor.
template <class R>
inline constexpr bool HandledOnListQueue =
    IsOneOf<R, Protocol::ChangeUserBlackConnectionListRequest, Protocol::ChangeUserWhiteConnectionListRequest,
            Protocol::ChangeUserBackupWhitePathListRequest, Protocol::ChangeExcludeListRequest,
            Protocol::ChangeUserBlackPathListRequest, Protocol::ChangeUserWhitePathListRequest,
            Protocol::GetUserBlackConnectionListRequest, Protocol::GetUserWhiteConnectionListRequest,
            Protocol::GetUserBackupWhitePathListRequest, Protocol::GetExcludeListRequest,
            Protocol::GetUserBlackPathListRequest, Protocol::GetUserWhitePathListRequest,
            Protocol::ChangePolicyRequest, Protocol::DeletePolicyRequest, Protocol::GetPolicyRequest>;

// Open to any client, whether authentication is required or not.
template <class R>
inline constexpr bool OpenToAll = IsOneOf<R, Protocol::FlushLogsRequest, Protocol::GetPasswordProtectionStatusRequest,
                                          Protocol::HeartbeatRequest, Protocol::UninstallPasswordValidationRequest>;

// Bodies that carry a password hash: never logged.
template <class R>
inline constexpr bool SecretBody = IsOneOf<R, Protocol::UninstallPasswordValidationRequest, Protocol::ChangePolicyRequest>;

// The request type a reader builds.
template <class Reader>
using ReadType =
    typename decltype(std::declval<const Reader&>().ReadRequest(std::declval<const Dravik::Http::Request&>()))::element_type;

}  // namespace Detail

template <class Reader>
void Server::Screen(SessionPointer session, std::function<void()> readBody)
{
    using R = Detail::ReadType<Reader>;
    const void* const address = session.get();
    LOG_DEBUG << "Received HTTP request " << address << " (" << TypeName<Reader>() << ")";
    if (!session) {
        LOG_ERROR << "Exception while handling HTTP request: Session is not found";
        return;
    }
    const Dravik::Http::Request& header = session->GetRequest();
    LOG_DEBUG << "HTTP request header: "
              << DumpRequest(header, Detail::SecretBody<R> ? BodyInDump::Secret : BodyInDump::Shown);
    if (RefuseForeignClient(session, header)) {
        return;
    }
    if constexpr (Detail::OpenToAll<R>) {
        // Any local user may send these: what one holds is bounded by its connections.
        session->LimitBody(OpenRouteBody);
    }
    // Known at once unless a token goes to the agent core; then the body is read, or the
    // refusal sent, from the checker's thread once it has answered.
    Authorize<R>(session, header, [this, session, readBody = std::move(readBody)](bool accepted) {
        if (accepted) {
            readBody();
            return;
        }
        if (const auto leftOut = unauthorizedLines_.Admit()) {
            LOG_ERROR << "HTTP request " << static_cast<const void*>(session.get()) << " (" << TypeName<Reader>()
                      << ") is unauthorized" << Logging::RateLimitedLine::Note(*leftOut);
        }
        SendErrorCode(session, Dravik::Http::Status::Unauthorized, 401);
    });
}

template <class Reader>
void Server::Receive(SessionPointer session)
{
    using R = Detail::ReadType<Reader>;
    if (!session) {
        LOG_ERROR << "Exception while handling HTTP request: Session is not found";
        return;
    }
    const Dravik::Http::Request& request = session->GetRequest();
    if (!request.body.empty()) {
        LOG_DEBUG << "HTTP request header: "
                  << DumpRequest(request, Detail::SecretBody<R> ? BodyInDump::Secret : BodyInDump::Shown);
    }
    // What a large change parsed, copied and sorted, or what a read of a large list wrote, is
    // given back to the system by the session once the answer is out and the request freed.
    if constexpr (Detail::HandledOnListQueue<R>) {
        // A long list takes its time to read too, which the HTTP thread owes every other route.
        // The request stays the session's until it is answered: the task reads it there.
        std::function<void()> task = [this, session] {
            // A list request still queued when the queue ends is dropped.
            if (!listQueueEnded_.load()) {
                ReadAndDispatch<Reader>(session, session->GetRequest());
            }
        };
        listQueue_->Post(std::move(task));
    } else {
        ReadAndDispatch<Reader>(session, request);
    }
}

template <class Reader>
void Server::ReadAndDispatch(const SessionPointer& session, const Dravik::Http::Request& request)
{
    using R = Detail::ReadType<Reader>;
    const void* const address = session.get();
    try {
        const Reader reader;
        std::unique_ptr<R> object = reader.ReadRequest(request);
        if (object) {
            if constexpr (std::is_same_v<R, Protocol::UninstallPasswordValidationRequest>) {
                CheckPassword(session, std::move(object));
            } else if constexpr (Detail::HandledAtOnce<R>) {
                Handle<R>(session, *object);
            } else if constexpr (Detail::HandledOnListQueue<R>) {
                // Read on the list queue already: handled there and then.
                HandlePosted<R>(session, *object);
            } else {
                Post<R>(session, std::move(object));
            }
            return;
        }
    } catch (const std::exception& error) {
        if (const auto leftOut = failureLines_.Admit()) {
            LOG_ERROR << "Exception while handling HTTP request: " << error.what()
                      << Logging::RateLimitedLine::Note(*leftOut);
        }
    } catch (...) {
        if (const auto leftOut = failureLines_.Admit()) {
            LOG_ERROR << "Unknown exception while handling HTTP request" << Logging::RateLimitedLine::Note(*leftOut);
        }
    }
    LOG_DEBUG << "Failed parsing HTTP request " << address << " (" << TypeName<Reader>() << ")";
    SendErrorCode(session, Dravik::Http::Status::InternalServerError, 255);
}

template <class R>
void Server::Authorize(const SessionPointer& session, const Dravik::Http::Request& request,
                       std::function<void(bool accepted)> done)
{
    if constexpr (Detail::OpenToAll<R>) {
        done(true);
    } else {
        if (!IsAuthenticationRequired()) {
            done(true);
            return;
        }
        if constexpr (std::is_same_v<R, Protocol::ChangePolicyRequest>) {
            AuthorizeToken(session, request, [this, done = std::move(done)](bool accepted) {
                done(TrackAuthorizationFailures(accepted));
            });
        } else {
            AuthorizeToken(session, request, std::move(done));
        }
    }
}

template <class R>
void Server::Post(SessionPointer session, std::unique_ptr<R> request)
{
    // The holder makes the task copyable; the request object itself is moved, never copied.
    std::function<void()> task = [this, holder = std::make_shared<std::unique_ptr<R>>(std::move(request)),
                                  session = std::move(session)] {
        // A list request still queued when the queue ends is dropped.
        if (!(Detail::HandledOnListQueue<R> && listQueueEnded_.load())) {
            HandlePosted<R>(session, **holder);
        }
    };
    // A stopping executor refuses the task; the request is then dropped without an answer.
    if constexpr (Detail::HandledOnListQueue<R>) {
        listQueue_->Post(std::move(task));
    } else {
        serviceExecutor_.Post(std::move(task));
    }
}

template <class R>
void Server::HandlePosted(const SessionPointer& session, const R& request)
{
    try {
        Handle<R>(session, request);
        return;
    } catch (const std::exception& error) {
        if (const auto leftOut = failureLines_.Admit()) {
            LOG_ERROR << "Exception while handling HTTP request: " << error.what()
                      << Logging::RateLimitedLine::Note(*leftOut);
        }
    } catch (...) {
        if (const auto leftOut = failureLines_.Admit()) {
            LOG_ERROR << "Unknown exception while handling HTTP request" << Logging::RateLimitedLine::Note(*leftOut);
        }
    }
    // Writers throw before they hand the session anything, so the client has no answer yet.
    try {
        SendErrorCode(session, Dravik::Http::Status::InternalServerError, 255);
    } catch (const std::exception& error) {
        LOG_ERROR << "Exception while handling HTTP request: " << error.what();
    }
}

template <class R>
void Server::Handle(SessionPointer session, const R& request)
{
    LOG_DEBUG << "Handling HTTP request " << static_cast<const void*>(session.get()) << " (" << TypeName<R>() << ")";
    const auto response = handler_->Handle(request);
    LOG_DEBUG << "Responding to HTTP request " << static_cast<const void*>(session.get()) << " (" << TypeName<R>()
              << ")";
    Respond(std::move(session), response);
}

}  // namespace Morvane::Dravik::Tervalis::Http
