#include "http/detail/ServerSession.h"

#include "common/logging/Logger.h"
#include "http/Status.h"
#include "http/detail/ErrorText.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <stdexcept>

namespace Morvane::Dravik::Http::Detail {
namespace http = boost::beast::http;

namespace {

Method ToMethod(http::verb verb) noexcept
{
    switch (verb) {
    case http::verb::delete_: return Method::Delete;
    case http::verb::get: return Method::Get;
    case http::verb::post: return Method::Post;
    case http::verb::put: return Method::Put;
    default: return Method::Unknown;
    }
}

}  // namespace

ServerSession::ServerSession(boost::asio::ip::tcp::socket socket, SessionHandler dispatch, const ServerLimits& limits)
    : socket_(std::move(socket)),
      dispatch_(std::move(dispatch)),
      limits_(limits),
      idleDeadline_(static_cast<boost::asio::io_context&>(socket_.get_executor().context()))
{
}

ServerSession::~ServerSession() = default;

void ServerSession::Start()
{
    Read();
}

void ServerSession::Read()
{
    parser_.emplace();
    parser_->body_limit(limits_.bodyLimit);
    parser_->header_limit(limits_.headerLimit);
    idleDeadline_.ExpiresFromNow(limits_.idleTimeout, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->idleDeadlinePassed_ = true;
            boost::system::error_code ignored;
            self->socket_.close(ignored);
        }
    });
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                         self->OnRead(error);
                     });
}

void ServerSession::OnRead(const boost::system::error_code& error)
{
    idleDeadline_.Cancel();
    if (idleDeadlinePassed_) {
        LOG_INFO << "[http] Closed connection that sent no whole request within "
                 << limits_.idleTimeout.count() << "ms";
        return;
    }
    if (error == http::error::end_of_stream) {
        Shutdown();
        return;
    }
    if (error == http::error::body_limit) {
        LOG_ERROR << "[http] Refused request body over " << limits_.bodyLimit << " bytes (" << ErrorText(error) << ")";
        RefuseLargeBody();
        return;
    }
    if (error) {
        LOG_ERROR << "[http] Failed to read request (" << ErrorText(error) << ")";
        return;
    }
    dispatch_(shared_from_this());
}

Request ServerSession::GetRequest()
{
    const auto& message = parser_->get();
    Request request;
    request.method = ToMethod(message.method());
    for (const auto& field : message) {
        request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    request.target = std::string(message.target());
    request.body = message.body();
    return request;
}

void ServerSession::SendResponse(const Response& response)
{
    const bool keepAlive = parser_->get().keep_alive();
    http::response<http::string_body> message{http::status::ok, 11};
    message.result(static_cast<unsigned>(ToKnownStatus(response.status)));
    message.keep_alive(keepAlive);
    message.body() = response.body;
    // Throws std::invalid_argument("invalid response body") for a 204 with a body.
    message.prepare_payload();
    if (message.result() == http::status::no_content) {
        message.erase(http::field::content_length);
    }
    response_ = std::move(message);
    // The caller may be on another thread; the write starts on the I/O thread.
    boost::asio::post(socket_.get_executor(), [self = shared_from_this(), closeAfter = !keepAlive] {
        self->Write(closeAfter);
    });
}

void ServerSession::RefuseLargeBody()
{
    response_ = {http::status::payload_too_large, 11};
    response_.keep_alive(false);
    response_.prepare_payload();
    Write(true);
}

void ServerSession::Write(bool closeAfter)
{
    // A response to HEAD carries no body, or it would be taken for the start of the next one.
    const bool head = parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    if (head) {
        response_.body().clear();
    }
    http::async_write(socket_, response_,
                      [self = shared_from_this(), closeAfter](const boost::system::error_code& error, std::size_t) {
                          self->OnWrite(error, closeAfter);
                      });
}

void ServerSession::OnWrite(const boost::system::error_code& error, bool closeAfter)
{
    if (error) {
        LOG_ERROR << "[http] Failed to write response (" << ErrorText(error) << ")";
        return;
    }
    if (closeAfter) {
        Shutdown();
        return;
    }
    Read();
}

void ServerSession::Shutdown()
{
    boost::system::error_code error;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
    if (error) {
        LOG_ERROR << "[http] Failed to shutdown socket (" << ErrorText(error) << ")";
    }
}

}  // namespace Morvane::Dravik::Http::Detail
