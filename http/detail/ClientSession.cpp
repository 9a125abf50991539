/*
 * Carries out one HTTP/1.1 request as a chain of asynchronous steps, over plain TCP or TLS as the
 * policy says: resolve (skipped for an address literal), connect, TLS handshake, write, read,
 * callback, shutdown. Each completion handler holds the session through shared_from_this, so a
 * shared_ptr must own it before Start. Each handler passes its error through StepEnded first,
 * which stops the step's deadline and turns an expiry into an error. The callback runs once, with
 * a response or an error; shutdown trouble after it is only logged.
 */
#include "http/detail/ClientSession.h"

#include "common/logging/Logger.h"
#include "http/Status.h"
#include "http/detail/ErrorText.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace Morvane::Dravik::Http::Detail {
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

http::verb ToVerb(Method method)
{
    switch (method) {
    case Method::Delete: return http::verb::delete_;
    case Method::Get: return http::verb::get;
    case Method::Post: return http::verb::post;
    case Method::Put: return http::verb::put;
    default: return http::verb::unknown;
    }
}

}  // namespace

template <class Policy>
ClientSession<Policy>::ClientSession(boost::asio::io_context& context, const std::string& host, std::uint16_t port,
                                     const Request& request, ResponseCallback callback)
    : policy_(context),
      resolver_(context),
      host_(host),
      port_(std::to_string(port)),
      callback_(std::move(callback)),
      deadline_(context),
      timeout_(request.timeout)
{
    const http::verb verb = ToVerb(request.method);
    // Beast's method(verb) throws for verb::unknown, so a method ToVerb has no case for is left
    // unset.
    if (verb != http::verb::unknown) {
        request_.method(verb);
    }
    request_.target(request.target);
    request_.version(11);
    request_.set(http::field::host, host_ + ':' + port_);
    // set replaces a field of the same name, so a caller's own Host wins over the one above.
    for (const auto& [name, value] : request.headers) {
        request_.set(name, value);
    }
    request_.body() = request.body;
    // An empty POST or PUT still states Content-Length: 0, while an empty GET adds none. Coming
    // after the caller's headers, the real size replaces any length they gave.
    if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put) {
        request_.content_length(request.body.size());
    }
}

template <class Policy>
void ClientSession<Policy>::Start()
{
    boost::system::error_code notAnAddress;
    // make_address does no lookup: an error only means that the host is a name to resolve.
    const auto address = boost::asio::ip::make_address(host_, notAnAddress);
    if (!notAnAddress) {
        Connect({tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(port_)))});
        return;
    }
    resolver_.async_resolve(host_, port_,
                            [self = this->shared_from_this()](const boost::system::error_code& error,
                                                               const tcp::resolver::results_type& results) {
                                if (const auto failure = self->StepEnded(error)) {
                                    self->Fail("[http] Failed to resolve (", failure);
                                    return;
                                }
                                self->Connect(Endpoints(results.begin(), results.end()));
                            });
    // Armed after the step starts: a timeout of 0 or less expires at once and can only cancel an
    // operation that is already pending.
    ArmDeadline();
}

template <class Policy>
void ClientSession<Policy>::Connect(const Endpoints& endpoints)
{
    // The endpoints are tried in turn, all attempts together under one deadline.
    boost::asio::async_connect(
        policy_.Socket(), endpoints,
        [self = this->shared_from_this()](const boost::system::error_code& error, const tcp::endpoint&) {
            self->OnConnected(error);
        });
    ArmDeadline();
}

template <class Policy>
void ClientSession<Policy>::OnConnected(const boost::system::error_code& connectError)
{
    boost::system::error_code error = StepEnded(connectError);
    if (!error) {
        // Closing drops unsent data and resets the connection.
        policy_.Socket().set_option(boost::asio::socket_base::linger(true, 0), error);
    }
    // error now holds a failed connect, an expired deadline or a failed set_option; each ends the
    // request here.
    if (error) {
        Fail("[http] Failed to connect (", error);
        return;
    }
    if constexpr (Policy::kTls) {
        policy_.Stream().async_handshake(boost::asio::ssl::stream_base::client,
                                         [self = this->shared_from_this()](const boost::system::error_code& error) {
                                             if (const auto failure = self->StepEnded(error)) {
                                                 self->Fail("[http] Failed to handshake (", failure);
                                                 return;
                                             }
                                             self->Write();
                                         });
        ArmDeadline();
    } else {
        Write();
    }
}

template <class Policy>
void ClientSession<Policy>::Write()
{
    http::async_write(policy_.Stream(), request_,
                      [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                          if (const auto failure = self->StepEnded(error)) {
                              self->Fail("[http] Failed to write request (", failure);
                              return;
                          }
                          self->Read();
                      });
    ArmDeadline();
}

template <class Policy>
void ClientSession<Policy>::Read()
{
    // The limits must be in place before the read starts; a response beyond either fails the read
    // and reaches the callback as an error.
    parser_.emplace();
    parser_->header_limit(kResponseHeaderLimit);
    parser_->body_limit(kResponseBodyLimit);
    http::async_read(policy_.Stream(), buffer_, *parser_,
                     [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                         self->OnRead(error);
                     });
    ArmDeadline();
}

template <class Policy>
void ClientSession<Policy>::OnRead(const boost::system::error_code& readError)
{
    if (const auto error = StepEnded(readError)) {
        Fail("[http] Failed to read response (", error);
        return;
    }
    const auto& message = parser_->get();
    Response response;
    // A code outside the known set, such as 301, reaches the caller as 0, with its body and
    // headers intact.
    response.status = ToKnownStatus(message.result_int());
    response.body = message.body();
    for (const auto& field : message) {
        response.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    // Moving the callback into a local releases what it captured when OnRead returns, rather than
    // keeping it in the session through a pending TLS shutdown.
    auto callback = std::move(callback_);
    callback(response, boost::system::error_code());
    ShutDown();
}

template <class Policy>
void ClientSession<Policy>::ShutDown()
{
    if constexpr (Policy::kTls) {
        // The TLS shutdown also waits for the peer's close-notify, so it needs a deadline as the
        // other steps do.
        policy_.Stream().async_shutdown(
            [self = this->shared_from_this()](const boost::system::error_code& error) { self->OnShutDown(error); });
        ArmDeadline();
    } else {
        boost::system::error_code error;
        policy_.Socket().shutdown(tcp::socket::shutdown_both, error);
        if (error) {
            LOG_WARNING << "[http] Failed to shutdown socket (" << ErrorText(error) << ")";
        }
    }
}

template <class Policy>
void ClientSession<Policy>::OnShutDown(const boost::system::error_code& shutdownError)
{
    const auto error = StepEnded(shutdownError);
    if (!error || error == boost::asio::error::eof) {
        return;
    }
    // OpenSSL 3 reports a peer that closed without its close-notify as a truncated stream.
    if (error == boost::asio::ssl::error::stream_truncated) {
        LOG_INFO << "[http] Shut down with short read (" << ErrorText(error) << "), can be ignored mostly";
        return;
    }
    LOG_ERROR << "[http] Failed to shut down (" << ErrorText(error) << ")";
}

template <class Policy>
void ClientSession<Policy>::Fail(const char* step, const boost::system::error_code& error)
{
    LOG_ERROR << step << ErrorText(error) << ")";
    auto callback = std::move(callback_);
    callback(boost::none, error);
}

// The timeout bounds each step, not the whole request: with 5000 ms, resolve, connect, handshake,
// write and read may together take nearly 25 s before the callback runs.
template <class Policy>
void ClientSession<Policy>::ArmDeadline()
{
    if (timeout_ <= 0) {
        // Already due: the step just started cannot finish in time, even when its completion
        // is already queued (a loopback connect can complete at once).
        Expire();
        return;
    }
    deadline_.ExpiresFromNow(std::chrono::milliseconds(timeout_), [self = this->shared_from_this()] { self->Expire(); });
}

template <class Policy>
void ClientSession<Policy>::Expire()
{
    // Expire never runs the callback itself. Cancelling the resolver and closing the socket make
    // the pending operation complete, and its handler then finds expired_ set and reports the
    // failure.
    expired_ = true;
    boost::system::error_code error;
    resolver_.cancel();
    policy_.Socket().close(error);
    LOG_WARNING << "[http] Closed socket after " << timeout_ << "ms timeout (" << ErrorText(error) << ")";
}

template <class Policy>
boost::system::error_code ClientSession<Policy>::StepEnded(const boost::system::error_code& error)
{
    deadline_.Cancel();
    // A step may have succeeded with its handler still queued when the deadline fired. The socket
    // is closed by then, so expired_ overrides even a success.
    if (expired_) {
        return boost::asio::error::operation_aborted;
    }
    return error;
}

// The member definitions are visible in this source only, so a further policy needs its own
// instantiation here or its users fail to link.
template class ClientSession<NoSslPolicy>;
template class ClientSession<SslPolicy>;

}  // namespace Morvane::Dravik::Http::Detail
