#pragma once

// The member definitions of BasicServerSession (see ServerSession.h), for the files that
// instantiate it: ServerSession.cpp for the server's socket, the fuzzer for its in-memory stream.

#include "common/logging/Logger.h"
#include "http/Status.h"
#include "http/detail/ErrorText.h"
#include "http/detail/FreedMemoryReturn.h"
#include "http/detail/ServerSession.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>

namespace Morvane::Dravik::Http::Detail {

namespace http = boost::beast::http;

// What a parsed field costs besides its name and value: its own allocation, roughly.
inline constexpr std::size_t FieldBytes = 80;

template <class Stream>
BasicServerSession<Stream>::BasicServerSession(Stream stream, SessionHandler dispatch, const ServerLimits& limits,
                                               std::shared_ptr<SessionLogLines> lines,
                                               PeerConnectionQuota::Slot slot, HeaderCheck check)
    : slot_(std::move(slot)),
      stream_(std::move(stream)),
      buffer_(std::max<std::size_t>(limits.readBufferLimit, std::size_t{limits.headerLimit} + 1024)),
      chunkHeader_([this](std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& error) {
          OnChunkHeader(size, extensions, error);
      }),
      dispatch_(std::move(dispatch)),
      check_(std::move(check)),
      limits_(limits),
      bodyLimit_(limits.bodyLimit),
      idleDeadline_(static_cast<boost::asio::io_context&>(stream_.get_executor().context())),
      writeDeadline_(static_cast<boost::asio::io_context&>(stream_.get_executor().context())),
      lines_(std::move(lines))
{
}

template <class Stream>
BasicServerSession<Stream>::~BasicServerSession()
{
    NoteFreedMemory(DropRequest() + buffer_.capacity(), stream_.get_executor());
}

template <class Stream>
void BasicServerSession<Stream>::ReleaseRequest()
{
    NoteFreedMemory(DropRequest(), stream_.get_executor());
}

template <class Stream>
std::size_t BasicServerSession<Stream>::DropRequest()
{
    // The parser holds the header's fields as the request does.
    std::size_t bytes = request_.body.capacity() + (parser_ ? parser_->get().body().capacity() : 0);
    for (const auto& [name, value] : request_.headers) {
        bytes += 2 * (name.size() + value.size() + FieldBytes);
    }
    request_ = {};
    headerFields_ = 0;
    parser_.reset();
    return bytes;
}

template <class Stream>
void BasicServerSession<Stream>::Start()
{
    Read();
}

template <class Stream>
void BasicServerSession<Stream>::Read()
{
    ReleaseRequest();
    parser_.emplace();
    parser_->body_limit(limits_.bodyLimit);
    bodyLimit_ = limits_.bodyLimit;
    chunkBytes_ = 0;
    parser_->header_limit(limits_.headerLimit);
    parser_->on_chunk_header(chunkHeader_);
    reading_ = true;
    idleDeadlinePassed_ = false;
    idleDeadline_.ExpiresFromNow(limits_.idleTimeout, [weak = this->weak_from_this(), read = ++reads_] {
        if (auto self = weak.lock()) {
            self->OnIdleDeadline(read);
        }
    });
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                self->OnHeader(error);
                            });
}

template <class Stream>
void BasicServerSession<Stream>::OnIdleDeadline(std::uint64_t read)
{
    // This handler may have waited in the queue while its read ended, or beside the completion
    // of a read that took in the whole request: only the read still pending is stopped, and the
    // completion handlers decide, so a request read in full is always answered.
    if (read != reads_ || !reading_) {
        return;
    }
    idleDeadlinePassed_ = true;
    SessionStreamEnds<Stream>::StopReading(stream_);
}

template <class Stream>
void BasicServerSession<Stream>::CloseIdle()
{
    SessionStreamEnds<Stream>::Close(stream_);
    if (const auto leftOut = lines_->idle.Admit()) {
        LOG_INFO << "[http] Closed connection that sent no whole request within " << limits_.idleTimeout.count()
                 << "ms" << Logging::RateLimitedLine::Note(*leftOut);
    }
}

template <class Stream>
void BasicServerSession<Stream>::OnHeader(const boost::system::error_code& error)
{
    if (error) {
        OnRead(error);
        return;
    }
    if (idleDeadlinePassed_ && !parser_->is_done()) {
        reading_ = false;
        CloseIdle();
        return;
    }
    if (const char* fault = FramingFault(parser_->get())) {
        idleDeadline_.Cancel();
        reading_ = false;
        if (const auto leftOut = lines_->refused.Admit()) {
            LOG_ERROR << "[http] Refused request: " << fault << Logging::RateLimitedLine::Note(*leftOut);
        }
        Refuse(http::status::bad_request);
        return;
    }
    const auto& header = parser_->get();
    headerFields_ = static_cast<std::size_t>(std::distance(header.begin(), header.end()));
    if (headerFields_ > limits_.headerFields) {
        idleDeadline_.Cancel();
        reading_ = false;
        RefuseFields("header", limits_.headerFields);
        return;
    }
    request_ = ToRequest(header);
    if (!check_) {
        ReadBody();
        return;
    }
    // The read of this request goes on (for the idle deadline) while the check decides.
    check_(this->shared_from_this(), [self = this->shared_from_this(), read = reads_] {
        boost::asio::post(self->stream_.get_executor(), [self, read] {
            if (read == self->reads_) {
                self->ReadBody();
            }
        });
    });
}

template <class Stream>
void BasicServerSession<Stream>::ReadBody()
{
    if (!reading_) {
        return;  // answered already
    }
    if (idleDeadlinePassed_ && !parser_->is_done()) {
        reading_ = false;
        CloseIdle();
        return;
    }
    if (const std::uint64_t limit = bodyLimit_; limit < limits_.bodyLimit) {
        // The header was taken in against the server's bound; the route's is lower.
        if (const auto declared = parser_->content_length(); declared && *declared > limit) {
            idleDeadline_.Cancel();
            reading_ = false;
            RefuseBody("declared");
            return;
        }
        parser_->body_limit(limit);
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                         self->OnRead(error);
                     });
}

template <class Stream>
void BasicServerSession<Stream>::OnChunkHeader(std::uint64_t size, boost::beast::string_view extensions,
                                               boost::system::error_code& error)
{
    // The parser refuses a size beyond what is left of the bound before it calls this, so the
    // sum cannot wrap.
    chunkBytes_ += size + extensions.size();
    if (chunkBytes_ > bodyLimit_) {
        error = http::error::body_limit;
    }
}

template <class Stream>
void BasicServerSession<Stream>::OnRead(const boost::system::error_code& error)
{
    idleDeadline_.Cancel();
    reading_ = false;
    if (error && idleDeadlinePassed_) {
        CloseIdle();
        return;
    }
    if (error == http::error::end_of_stream) {
        Shutdown();
        return;
    }
    if (error == http::error::body_limit) {
        RefuseBody(ErrorText(error));
        return;
    }
    if (error == http::error::buffer_overflow) {
        RefuseFraming();
        return;
    }
    if (error == http::error::bad_transfer_encoding || error == http::error::bad_content_length ||
        error == http::error::multiple_content_length) {
        if (const auto leftOut = lines_->refused.Admit()) {
            LOG_ERROR << "[http] Failed to read request (" << ErrorText(error) << ")"
                      << Logging::RateLimitedLine::Note(*leftOut);
        }
        Refuse(http::status::bad_request);
        return;
    }
    if (error) {
        if (const auto leftOut = lines_->read.Admit()) {
            LOG_ERROR << "[http] Failed to read request (" << ErrorText(error) << ")"
                      << Logging::RateLimitedLine::Note(*leftOut);
        }
        return;
    }
    // The trailer's fields follow the header's in the parser's list.
    auto& message = parser_->get();
    auto trailer = message.begin();
    std::advance(trailer, static_cast<std::ptrdiff_t>(headerFields_));
    if (static_cast<std::size_t>(std::distance(trailer, message.end())) > limits_.trailerFields) {
        RefuseFields("trailer", limits_.trailerFields);
        return;
    }
    for (; trailer != message.end(); ++trailer) {
        request_.headers.emplace(std::string(trailer->name_string()), std::string(trailer->value()));
    }
    request_.body = std::move(message.body());
    dispatch_(this->shared_from_this());
}

template <class Stream>
const Request& BasicServerSession<Stream>::GetRequest()
{
    return request_;
}

template <class Stream>
void BasicServerSession<Stream>::SendResponse(const Response& response)
{
    // An answer given before the body was read ends the connection: the unread body stands
    // between it and the next request.
    const bool keepAlive = parser_->get().keep_alive() && parser_->is_done();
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
    boost::asio::post(stream_.get_executor(), [self = this->shared_from_this(), closeAfter = !keepAlive] {
        self->Write(closeAfter);
    });
}

template <class Stream>
std::optional<std::uint32_t> BasicServerSession<Stream>::PeerUser()
{
    return SessionStreamEnds<Stream>::PeerUser(stream_);
}

template <class Stream>
bool BasicServerSession<Stream>::PeerGone()
{
    return SessionStreamEnds<Stream>::PeerGone(stream_);
}

template <class Stream>
void BasicServerSession<Stream>::Post(std::function<void()> task)
{
    boost::asio::post(stream_.get_executor(), std::move(task));
}

template <class Stream>
void BasicServerSession<Stream>::LimitBody(std::uint64_t bytes)
{
    bodyLimit_ = std::min(bytes, limits_.bodyLimit);
}

template <class Stream>
void BasicServerSession<Stream>::RefuseBody(const std::string& why)
{
    if (const auto leftOut = lines_->refused.Admit()) {
        LOG_ERROR << "[http] Refused request body over " << bodyLimit_.load() << " bytes (" << why << ")"
                  << Logging::RateLimitedLine::Note(*leftOut);
    }
    Refuse(http::status::payload_too_large);
}

template <class Stream>
void BasicServerSession<Stream>::RefuseFraming()
{
    if (const auto leftOut = lines_->refused.Admit()) {
        LOG_ERROR << "[http] Refused request: a chunk's size line or the trailer fields exceed the "
                  << buffer_.max_size() << " bytes a connection's read buffer holds"
                  << Logging::RateLimitedLine::Note(*leftOut);
    }
    Refuse(http::status::payload_too_large);
}

template <class Stream>
void BasicServerSession<Stream>::RefuseFields(const char* where, std::uint32_t most)
{
    if (const auto leftOut = lines_->refused.Admit()) {
        LOG_ERROR << "[http] Refused request: its " << where << " holds more than the " << most
                  << " fields a request may have" << Logging::RateLimitedLine::Note(*leftOut);
    }
    Refuse(http::status::request_header_fields_too_large);
}

template <class Stream>
void BasicServerSession<Stream>::Refuse(http::status status)
{
    response_ = {status, 11};
    response_.keep_alive(false);
    response_.prepare_payload();
    Write(true);
}

template <class Stream>
void BasicServerSession<Stream>::Write(bool closeAfter)
{
    // A response to HEAD carries no body, or it would be taken for the start of the next one.
    const bool head = parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    if (head) {
        response_.body().clear();
    }
    // An answer to a request whose body was not read (a check refused it) ends its read.
    if (reading_) {
        idleDeadline_.Cancel();
        reading_ = false;
    }
    writing_ = true;
    writeDeadline_.ExpiresFromNow(limits_.writeTimeout, [weak = this->weak_from_this(), write = ++writes_] {
        if (auto self = weak.lock()) {
            self->OnWriteDeadline(write);
        }
    });
    http::async_write(stream_, response_,
                      [self = this->shared_from_this(), closeAfter](const boost::system::error_code& error, std::size_t) {
                          self->OnWrite(error, closeAfter);
                      });
}

template <class Stream>
void BasicServerSession<Stream>::OnWriteDeadline(std::uint64_t write)
{
    // As for the idle deadline, a handler queued beside the completion of its write leaves the
    // connection alone.
    if (write != writes_ || !writing_) {
        return;
    }
    writeDeadlinePassed_ = true;
    SessionStreamEnds<Stream>::Close(stream_);
}

template <class Stream>
void BasicServerSession<Stream>::OnWrite(const boost::system::error_code& error, bool closeAfter)
{
    writeDeadline_.Cancel();
    writing_ = false;
    // The answer is out (or never will be): what it took is freed, a large one given back.
    const std::size_t written = response_.body().capacity();
    response_ = {};
    NoteFreedMemory(written, stream_.get_executor());
    if (error && writeDeadlinePassed_) {
        if (const auto leftOut = lines_->unread.Admit()) {
            LOG_INFO << "[http] Closed connection that did not take its response within "
                     << limits_.writeTimeout.count() << "ms" << Logging::RateLimitedLine::Note(*leftOut);
        }
        return;
    }
    if (error) {
        if (const auto leftOut = lines_->write.Admit()) {
            LOG_ERROR << "[http] Failed to write response (" << ErrorText(error) << ")"
                      << Logging::RateLimitedLine::Note(*leftOut);
        }
        return;
    }
    if (closeAfter) {
        Shutdown();
        return;
    }
    Read();
}

template <class Stream>
void BasicServerSession<Stream>::Shutdown()
{
    boost::system::error_code error;
    SessionStreamEnds<Stream>::StopSending(stream_, error);
    if (error) {
        if (const auto leftOut = lines_->shutdown.Admit()) {
            LOG_ERROR << "[http] Failed to shutdown socket (" << ErrorText(error) << ")"
                      << Logging::RateLimitedLine::Note(*leftOut);
        }
    }
}

}  // namespace Morvane::Dravik::Http::Detail
