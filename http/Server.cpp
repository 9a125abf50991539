/*
 * Accepts TCP connections under per-user and total bounds and routes their requests to registered
 * handlers. Start opens the acceptor and Listen binds it; from then on each finished accept starts
 * the next one. A connection that gets a place in the quota becomes a session, which calls Check
 * once the header is there and Dispatch for the handler. The state sits in a shared Impl that
 * pending callbacks hold weakly, so they do nothing once the server is gone. Routes are kept
 * without a lock, so change them before the I/O loop runs or on its thread.
 */
#include "http/Server.h"

#include "common/async/Executor.h"
#include "common/async/Timer.h"
#include "common/time/Clock.h"
#include "common/logging/Logger.h"
#include "common/logging/RateLimitedLine.h"
#include "http/Target.h"
#include "http/detail/ErrorText.h"
#include "http/detail/PeerConnectionQuota.h"
#include "http/detail/RoutePattern.h"
#include "http/detail/ServerSession.h"
#include "platform/net/TcpPeerUser.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <variant>

namespace Morvane::Dravik::Http {
namespace {

using Detail::ErrorText;
using boost::asio::ip::tcp;

// Failed accepts in a row wait 100, 200, 400, 800 and then 1000 ms each time; a successful accept
// goes back to 100.
constexpr std::chrono::milliseconds kFirstAcceptRetry{100};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};
constexpr std::chrono::seconds kBindRetry{1};

const Common::ClockInterface& LogClock()
{
    // Static, so that references to the clock stay valid for log limiters that sessions share
    // beyond the server's life.
    static const Common::Clock clock;
    return clock;
}

// The pattern's text is kept beside the matcher because AddHandler finds duplicates by text. The
// check may be empty; the body is then read without asking.
struct Route {
    std::string pattern;
    Detail::RoutePattern matcher;
    Method method;
    SessionHandler handler;
    HeaderCheck check;
};

tcp::endpoint MakeEndpoint(const std::string& address, std::uint16_t port)
{
    boost::system::error_code error;
    const auto ip = boost::asio::ip::make_address(address, error);
    if (error) {
        throw std::invalid_argument("not an IP address: " + address);
    }
    return {ip, port};
}

std::string PeerUserText(const std::optional<std::uint32_t>& user)
{
    return user ? "user " + std::to_string(*user) : std::string("an unknown user");
}

}  // namespace

// Must be owned by a shared_ptr, since weak_from_this gives the callbacks their way back. A strong
// pointer in them would keep the server's state alive through its own pending accept.
struct Server::Impl : std::enable_shared_from_this<Impl> {
    Impl(boost::asio::io_context& context, tcp::endpoint endpoint, ServerLimits limits)
        : context(context),
          endpoint(endpoint),
          limits(limits),
          acceptor(context),
          acceptRetry(context),
          bindRetry(context),
          quota(limits.connectionsPerPeerUser, limits.connections, {0, static_cast<std::uint32_t>(::geteuid())}),
          lines(std::make_shared<Detail::SessionLogLines>(LogClock()))
    {
    }

    boost::asio::io_context& context;
    const tcp::endpoint endpoint;
    const ServerLimits limits;
    tcp::acceptor acceptor;
    Async::Timer acceptRetry;
    std::chrono::milliseconds nextRetry = kFirstAcceptRetry;
    Async::Timer bindRetry;
    Logging::RateLimitedLine bindFailures{LogClock()};
    Detail::PeerConnectionQuota quota;
    // Routes of each method, the most recently added first.
    std::map<Method, std::deque<Route>> routes;
    SessionHandler defaultHandler;
    std::shared_ptr<Detail::SessionLogLines> lines;

    // Binds, listens and accepts. A port in use (another program listens on it, or the closed
    // connections of one that did still hold it) is tried again every kBindRetry, on the I/O loop.
    void Listen()
    {
        boost::system::error_code error;
        acceptor.bind(endpoint, error);
        if (error == boost::asio::error::address_in_use) {
            // Admit gives a value when the line may be written, and that value feeds the note on
            // the lines left out before.
            if (const auto leftOut = bindFailures.Admit()) {
                LOG_ERROR << "[http] Failed to bind to server address (" << ErrorText(error)
                          << "): trying again every second" << Logging::RateLimitedLine::Note(*leftOut);
            }
            // The acceptor stays open between attempts, so only the bind is repeated. Any other
            // bind error below is final, and the server then accepts nothing.
            bindRetry.ExpiresFromNow(kBindRetry, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->Listen();
                }
            });
            return;
        }
        if (error) {
            LOG_ERROR << "[http] Failed to bind to server address (" << ErrorText(error) << ")";
            return;
        }
        acceptor.listen(tcp::acceptor::max_listen_connections, error);
        if (error) {
            LOG_ERROR << "[http] Failed to listen for connections (" << ErrorText(error) << ")";
            return;
        }
        Accept();
        std::ostringstream text;
        text << endpoint;
        LOG_INFO << "[http] REST http server started successfully at: " << text.str();
    }

    void Accept()
    {
        if (!acceptor.is_open()) {
            LOG_ERROR << "[http] Not accepting connections, acceptor was closed.";
            return;
        }
        // One accept is pending at a time. Each path through OnAccept that should go on must call
        // Accept or arm acceptRetry, or the server stops taking connections.
        acceptor.async_accept([weak = weak_from_this()](const boost::system::error_code& error, tcp::socket peer) {
            if (auto self = weak.lock()) {
                self->OnAccept(error, std::move(peer));
            }
        });
    }

    void OnAccept(const boost::system::error_code& error, tcp::socket peer)
    {
        // Comes before the general error branch, because a closed acceptor must not be retried.
        if (error == boost::asio::error::operation_aborted) {
            LOG_INFO << "[http] Server has stopped, connection is aborted.";
            return;
        }
        if (error) {
            if (const auto leftOut = lines->accept.Admit()) {
                LOG_ERROR << "[http] Failed to accept connection (" << ErrorText(error) << ")"
                          << Logging::RateLimitedLine::Note(*leftOut);
            }
            // A transient failure (descriptors or memory used up) must not end the server.
            acceptRetry.Cancel();
            acceptRetry.ExpiresFromNow(nextRetry, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->Accept();
                }
            });
            // Doubled after the timer is armed, so the first wait is the full kFirstAcceptRetry.
            nextRetry = std::min(nextRetry * 2, kLastAcceptRetry);
            return;
        }
        nextRetry = kFirstAcceptRetry;
        // The connection's place is decided at accept, before it holds more than its descriptor.
        // A sender that has closed its socket by now is nobody (TcpPeerUser): its connection
        // counts with the unnamed ones, under their bound, never in root's room. One that closes
        // later was named while it held its socket, and keeps that user's place until it ends.
        const auto user = Platform::Net::TcpPeerUser(peer.native_handle());
        // Yields either a refusal or a slot. The slot moves into the session below, so the place
        // stays taken for as long as the session keeps it.
        auto taken = quota.Take(user);
        if (const auto* refusal = std::get_if<Detail::PeerConnectionQuota::Refusal>(&taken)) {
            Refuse(*refusal, user);
            // The peer gets no HTTP answer, only the close. Accepting goes on at once, as a
            // refusal is not a failure of the acceptor.
            boost::system::error_code ignored;
            peer.close(ignored);
            Accept();
            return;
        }
        // Without it the kernel grows the buffer to megabytes for a peer that does not read.
        boost::system::error_code bufferError;
        // A failure here is left aside: the connection is served with the buffer it has.
        peer.set_option(tcp::socket::send_buffer_size(static_cast<int>(limits.sendBuffer)), bufferError);
        // The first callback takes a request to its handler, the last one decides from the header
        // whether the body is read. Both hold the server weakly, so a session may outlive it.
        auto session = std::make_shared<Detail::ServerSession>(
            std::move(peer),
            [weak = weak_from_this()](std::shared_ptr<ServerSessionInterface> session) {
                if (auto self = weak.lock()) {
                    self->Dispatch(std::move(session));
                }
            },
            limits, lines, std::move(std::get<Detail::PeerConnectionQuota::Slot>(taken)),
            [weak = weak_from_this()](std::shared_ptr<ServerSessionInterface> session, std::function<void()> readBody) {
                if (auto self = weak.lock()) {
                    self->Check(std::move(session), std::move(readBody));
                }
            });
        session->Start();
        Accept();
    }

    // One warning a minute for each bound, whatever the number of connections refused.
    void Refuse(Detail::PeerConnectionQuota::Refusal refusal, const std::optional<std::uint32_t>& user)
    {
        // Each bound has its own limiter, so a flood of refusals at one does not silence the
        // warnings of the others.
        if (refusal == Detail::PeerConnectionQuota::Refusal::UserHoldsItsBound) {
            if (const auto leftOut = lines->crowded.Admit()) {
                LOG_WARNING << "[http] Refused a connection of " << PeerUserText(user) << ": it holds "
                            << quota.PerUser() << " connections, the most one user may hold"
                            << Logging::RateLimitedLine::Note(*leftOut);
            }
            return;
        }
        if (refusal == Detail::PeerConnectionQuota::Refusal::UsersHoldTheirShare) {
            if (const auto leftOut = lines->shared.Admit()) {
                LOG_WARNING << "[http] Refused a connection of " << PeerUserText(user)
                            << ": users other than root and the server's own hold " << quota.BoundedShare()
                            << " connections, the most they may hold together"
                            << Logging::RateLimitedLine::Note(*leftOut);
            }
            return;
        }
        if (const auto leftOut = lines->full.Admit()) {
            LOG_WARNING << "[http] Refused a connection of " << PeerUserText(user) << ": the server holds "
                        << quota.Total() << " connections, the most all users together may hold"
                        << Logging::RateLimitedLine::Note(*leftOut);
        }
    }

    // The route of the request, or nullptr for the default handler.
    const Route* FindRoute(const Request& request) const
    {
        // The method picks the group and the first matching pattern wins. As new routes go to the
        // front, the later added of two overlapping patterns takes the request. The pointer is
        // valid until the handlers are cleared.
        const std::string_view path = GetPath(request);
        if (const auto group = routes.find(request.method); group != routes.end()) {
            for (const Route& route : group->second) {
                if (route.matcher.Matches(path)) {
                    return &route;
                }
            }
        }
        return nullptr;
    }

    // A request no route takes is answered from its header, its body never read: it makes the
    // server hold nothing beyond the header, whatever it announces or sends.
    void Check(std::shared_ptr<ServerSessionInterface> session, std::function<void()> readBody) const
    {
        const Route* route = FindRoute(session->GetRequest());
        if (!route) {
            if (defaultHandler) {
                defaultHandler(std::move(session));
            }
            return;  // without a default handler, dropping both closes the connection unanswered
        }
        // A check takes over both the session and readBody, and the body is read only if it calls
        // readBody.
        if (route->check) {
            route->check(std::move(session), std::move(readBody));
        } else {
            readBody();
        }
    }

    void Dispatch(std::shared_ptr<ServerSessionInterface> session) const
    {
        // The route is looked up again, not remembered from Check. If the handlers were cleared
        // while the body came in, the request goes to the default handler, or is dropped if there
        // is none.
        if (const Route* route = FindRoute(session->GetRequest())) {
            route->handler(std::move(session));
        } else if (defaultHandler) {
            defaultHandler(std::move(session));
        }
    }
};

// Throws std::invalid_argument for a bad address. No socket is opened before Start.
Server::Server(Async::Executor& executor, const std::string& address, std::uint16_t port, ServerLimits limits)
    : impl_(std::make_shared<Impl>(executor.IoContext(), MakeEndpoint(address, port), limits))
{
}

// Ends accepting and both retries. Sessions already running are not closed here, but their
// callbacks find no server any more.
Server::~Server()
{
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->acceptRetry.Cancel();
    impl_->bindRetry.Cancel();
}

// Errors are logged, not thrown or returned, so a caller can't tell from the call that the server
// is listening.
void Server::Start()
{
    boost::system::error_code error;
    auto& acceptor = impl_->acceptor;
    acceptor.open(impl_->endpoint.protocol(), error);
    if (error) {
        LOG_ERROR << "[http] Failed to open acceptor (" << ErrorText(error) << ")";
        return;
    }
    // Has to be set between open and bind to have an effect on the bind.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) {
        LOG_ERROR << "[http] Failed to set option of reuse address (" << ErrorText(error) << ")";
        return;
    }
    impl_->Listen();
}

void Server::Stop()
{
    // Stops the executor's whole I/O loop, and with it everything else that runs there, not just
    // this server.
    impl_->context.stop();
}

bool Server::AddHandler(const std::string& pattern, Method method, SessionHandler handler, HeaderCheck check)
{
    Route route{pattern, Detail::RoutePattern(pattern), method, std::move(handler), std::move(check)};
    auto& group = impl_->routes[method];
    // Only the same text under the same method counts as a duplicate, and the first route stays.
    // Adding "/alerts" twice for Get fails the second time, while adding it for Post as well
    // succeeds.
    const bool duplicate =
        std::any_of(group.begin(), group.end(), [&](const Route& existing) { return existing.pattern == pattern; });
    if (duplicate) {
        LOG_ERROR << "[http] Failed to add handler for " << pattern << " (" << ToString(method) << ")";
        return false;
    }
    group.push_front(std::move(route));
    return true;
}

void Server::SetDefaultHandler(SessionHandler handler)
{
    impl_->defaultHandler = std::move(handler);
}

void Server::ClearHandlers()
{
    // Destroys the handlers, so it must not be called from inside one of them.
    impl_->routes.clear();
    impl_->defaultHandler = nullptr;
}

std::uint16_t Server::LocalPort() const
{
    boost::system::error_code error;
    const auto local = impl_->acceptor.local_endpoint(error);
    // With port 0 configured, this is the port the system chose at bind. Before Start there is no
    // local endpoint and the result is 0.
    return error ? 0 : local.port();
}

}  // namespace Morvane::Dravik::Http
