/*
 * Builds, runs and ends the management HTTP server, and turns the results of the response writers
 * into HTTP responses. The send methods all pass through Deliver, which logs the answer and gives
 * it to the session; they differ in how they make the body and how much of it reaches the log.
 * List work has its own queue and thread, started by the constructor and joined when the server is
 * destroyed. Password checks run through a separate queue that can slow them down.
 */
#include "protocol/server/Server.h"

#include "common/async/Executor.h"
#include "common/encoding/Base64.h"
#include "common/logging/Logger.h"
#include "protocol/handler/RequestHandlerInterface.h"

#include <json/writer.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Morvane::Dravik::Tervalis::Http {
namespace {

using Dravik::Http::Status;

std::string WriteJson(const Json::Value& value)
{
    // Built once: a builder's defaults cost more than writing a small answer. Making writers of
    // it only reads it, from any thread.
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder made;
        made["indentation"] = "\t";
        return made;
    }();
    return Json::writeString(builder, value);
}

// What the debug line of a response gives after the status name.
enum class BodyInLog { Nothing, Text, Size };

// Logs the response and hands it to the session.
void Deliver(const SessionPointer& session, Status status, std::string body, BodyInLog shown)
{
    // Logged before the body is moved into the response below; after the move there would be no
    // text or size left to show.
    LOG_DEBUG << "Sending HTTP response to " << static_cast<const void*>(session.get())
              << " Status: " << Server::StatusName(status)
              << (shown == BodyInLog::Nothing ? "" : "\n")
              << (shown == BodyInLog::Text ? std::string_view(body) : std::string_view())
              << (shown == BodyInLog::Size ? "<" + std::to_string(body.size()) + " bytes>" : "");
    Dravik::Http::Response response;
    response.status = static_cast<std::int32_t>(status);
    response.body = std::move(body);
    session->SendResponse(response);
}

}  // namespace

Server::Server(std::uint16_t port, Async::ExecutorInterface& serviceExecutor,
               std::shared_ptr<Protection::ProcessInfoCollectionInterface> processes,
               std::shared_ptr<const Metrics::StatisticsCollectorInterface> statistics,
               std::shared_ptr<FileInfoProviderInterface> fileInfo,
               std::unique_ptr<Protocol::RequestHandlerInterface> handler,
               std::unique_ptr<Dravik::Http::ServerInterface> libraryServer,
               Kesh::Auth::AuthenticatorInterface& authenticator, std::shared_ptr<const TimeAdjustor> timeAdjustor,
               UserAlerterInterface& alerter, const Common::ClockInterface& clock, std::int64_t alertIntervalSeconds,
               bool authenticationRequired)
    : libraryServer_(std::move(libraryServer)),
      authenticator_(authenticator),
      port_(port),
      authenticationRequired_(authenticationRequired),
      serviceExecutor_(serviceExecutor),
      processes_(std::move(processes)),
      statistics_(std::move(statistics)),
      fileInfo_(std::move(fileInfo)),
      handler_(std::move(handler)),
      timeAdjustor_(std::move(timeAdjustor)),
      alerter_(alerter),
      clock_(clock),
      alertIntervalSeconds_(alertIntervalSeconds),
      foreignClientLines_(clock),
      tokenLines_(clock),
      tokenHolderLines_(clock),
      unauthorizedLines_(clock),
      unhandledLines_(clock),
      failureLines_(clock),
      passwordChecks_(std::make_unique<PasswordCheckQueues>(clock)),
      tokenChecks_(std::make_unique<TokenChecks>(authenticator, clock))
{
    // Tests the members, because the parameters have been moved from by now. It stands ahead of
    // the thread start, so a throw here leaves no running thread behind.
    if (!processes_ || !statistics_ || !fileInfo_ || !timeAdjustor_ || !handler_ || !libraryServer_) {
        throw std::invalid_argument("the management server needs every collaborator");
    }
    RegisterRoutes();
    // Started last, when the checks and routes are done. The thread gets the bare queue pointer,
    // so it has to be joined before the queue is destroyed.
    listQueue_ = std::make_unique<Async::Executor>("TervalisLists");
    listThread_ = std::thread([queue = listQueue_.get()] { queue->Run(); });
}

Server::~Server()
{
    EndListQueue();
    // A token check's answer posts its request to the list queue: the checks' threads are joined
    // while the queue, stopped, still refuses what they post.
    tokenChecks_.reset();
}

// Also runs after Stop(), so the queue may be stopped a second time here. The join waits for the
// task in hand, and the joinable test lets the call be repeated.
void Server::EndListQueue() noexcept
{
    listQueueEnded_ = true;
    listQueue_->Stop();
    if (listThread_.joinable()) {
        listThread_.join();
    }
}

void Server::Start()
{
    LOG_INFO << "HTTP server is starting";
    libraryServer_->Start();
}

// Stops the list queue ahead of the library server but does not wait for the list thread; the
// destructor joins it.
void Server::Stop()
{
    listQueueEnded_ = true;
    listQueue_->Stop();
    libraryServer_->Stop();
    LOG_INFO << "HTTP server has stopped";
}

void Server::CheckPassword(SessionPointer session,
                           std::shared_ptr<const Protocol::UninstallPasswordValidationRequest> request)
{
    // Asked at the request, as for a token (ServerAuthorization.cpp): a sender that has closed
    // its socket is nobody, and its wrong passwords slow the unnamed users' queue, never root's.
    const auto peer = session->PeerUser();
    // Copies the session pointer before the closure below moves it away. Built inside the call, it
    // might get an empty pointer, as the order in which arguments are evaluated is not fixed.
    auto gone = [session] { return session->PeerGone(); };
    passwordChecks_->Run(
        peer,
        [this, session = std::move(session), request = std::move(request)](PasswordCheckPacer& pacer) {
            // An exception from the handler or from writing the answer ends here and is logged.
            // Control then leaves the try block and the client gets an internal error with code
            // 255, instead of the exception reaching the queue.
            try {
                const Protocol::UninstallPasswordValidationResponse response = handler_->Handle(*request);
                // Recorded before the answer is sent, so a wrong password already counts when the
                // client is able to try the next one.
                if (pacer.Record(response.Result())) {
                    LOG_WARNING << "Uninstall password checks are slowed down: "
                                << PasswordCheckPacer::FailuresBeforeWaiting << " wrong passwords in a row";
                }
                Respond(session, response);
                return;
            } catch (const std::exception& error) {
                LOG_ERROR << "Exception while handling HTTP request: " << error.what();
            }
            SendErrorCode(session, Status::InternalServerError, 255);
        },
        std::move(gone));
}

void Server::ForwardToHandler()
{
    handler_->OnForwardedCall();
}

bool Server::IsAuthenticationRequired() const
{
    return authenticationRequired_.load();
}

void Server::SetAuthenticationRequired(bool required)
{
    authenticationRequired_.store(required);
}

std::string Server::StatusName(Status status)
{
    switch (status) {
    case Status::Unknown: return "UNKNOWN";
    case Status::Ok: return "OK";
    case Status::NoContent: return "OK_NO_CONTENT";
    case Status::BadRequest: return "BAD_REQUEST";
    case Status::Unauthorized: return "UNAUTHORIZED";
    case Status::Forbidden: return "FORBIDDEN";
    case Status::NotFound: return "NOT_FOUND";
    case Status::InternalServerError: return "INTERNAL_SERVER_ERROR";
    default: return "Unknown Status";
    }
}

// For bodies that may be binary, such as icons: the debug line gives their size and not their
// bytes.
void Server::Send(SessionPointer session, Status status, std::string body)
{
    Deliver(session, status, std::move(body), BodyInLog::Size);
}

void Server::SendStatus(SessionPointer session, Status status)
{
    Deliver(session, status, {}, BodyInLog::Nothing);
}

// The debug line shows the whole text, so whatever is put into the value also reaches the log.
void Server::SendJson(SessionPointer session, Status status, const Json::Value& value)
{
    Deliver(session, status, WriteJson(value), BodyInLog::Text);
}

void Server::SendErrorCode(SessionPointer session, Status status, std::uint32_t code)
{
    // The few codes there are each have one text, written the first time it is sent.
    static std::mutex lock;
    // Shared by the threads that send answers, so it is read and changed under the lock alone.
    static std::map<std::uint32_t, std::string> written;
    std::string body;
    {
        // Held while the text is found or made and copied out, and released before Deliver, so a
        // slow session does not hold up other error answers.
        const std::lock_guard guard(lock);
        auto found = written.find(code);
        if (found == written.end()) {
            Json::Value error;
            error["errorCode"] = Json::UInt(code);
            found = written.emplace(code, WriteJson(error)).first;
        }
        body = found->second;
    }
    Deliver(session, status, std::move(body), BodyInLog::Text);
}

// Expects the path as UTF-8 already, since its bytes are encoded as they stand. The encoder
// appends to the string it is given, so the base of the URL has to be there first.
Json::Value Server::MakeIconUrls(const std::string& path, std::uint16_t port)
{
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/icons/";
    Common::EncodeBase64(path, url);
    Json::Value urls;
    urls["32x32"] = url;
    return urls;
}

}  // namespace Morvane::Dravik::Tervalis::Http
