#include "http/detail/ServerSession.h"

#include "common/logging/Logger.h"
#include "http/Status.h"
#include "http/detail/ErrorText.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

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

// The elements of a field's comma-separated list, without the blanks around them; empty elements
// are left out.
std::vector<std::string_view> ListElements(std::string_view value)
{
    std::vector<std::string_view> elements;
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) {
            element.remove_prefix(1);
        }
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) {
            element.remove_suffix(1);
        }
        if (!element.empty()) {
            elements.push_back(element);
        }
    }
    return elements;
}

}  // namespace

const char* FramingFault(const http::request_header<>& header)
{
    if (header.count(http::field::host) > 1) {
        return "more than one Host field";
    }
    std::vector<std::string_view> codings;
    bool transferEncoding = false;
    for (const auto& field : header) {
        if (field.name() == http::field::transfer_encoding) {
            transferEncoding = true;
            const auto elements = ListElements(field.value());
            codings.insert(codings.end(), elements.begin(), elements.end());
        }
    }
    if (!transferEncoding) {
        return nullptr;
    }
    if (header.count(http::field::content_length) != 0) {
        return "Transfer-Encoding together with Content-Length";
    }
    const auto chunked = [](std::string_view coding) { return boost::beast::iequals(coding, "chunked"); };
    if (codings.empty() || !chunked(codings.back()) ||
        std::any_of(codings.begin(), codings.end() - 1, chunked)) {
        return "Transfer-Encoding whose final coding is not chunked, once";
    }
    return nullptr;
}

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
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                self->OnHeader(error);
                            });
}

void ServerSession::OnHeader(const boost::system::error_code& error)
{
    if (error) {
        OnRead(error);
        return;
    }
    if (const char* fault = FramingFault(parser_->get())) {
        idleDeadline_.Cancel();
        LOG_ERROR << "[http] Refused request: " << fault;
        Refuse(http::status::bad_request);
        return;
    }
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
        Refuse(http::status::payload_too_large);
        return;
    }
    if (error == http::error::bad_transfer_encoding || error == http::error::bad_content_length ||
        error == http::error::multiple_content_length) {
        LOG_ERROR << "[http] Failed to read request (" << ErrorText(error) << ")";
        Refuse(http::status::bad_request);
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
    message.result(static_cast<unsigned>(ToWrittenStatus(response.status)));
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

void ServerSession::Refuse(http::status status)
{
    response_ = {status, 11};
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
