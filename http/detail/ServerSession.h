#pragma once

// One accepted connection of the server: reads one request at a time, hands itself to the
// dispatch handler, writes the handler's response and reads the next request when the request
// asked to keep the connection. Private to the library (it carries asio and Beast).
//
// Every completion runs on the thread of the stream's I/O loop. Each pending read or write
// holds a shared reference; the idle and write deadlines hold only a weak one, so a session lives
// while an operation is pending or a handler keeps it, and no longer. A response that the peer
// has not taken in whole when the write deadline passes closes the connection: a peer that never
// reads would otherwise keep its answers in kernel memory for as long as it likes. A request read in full is
// handed on even when the idle deadline passed while its completion waited for its turn.
//
// The server's sessions read a TCP socket (ServerSession); the session is written over its
// stream so that the fuzzer can feed one connection's bytes from memory. The member
// definitions are in ServerSessionImpl.h, instantiated for the socket in ServerSession.cpp.

#include "common/async/Timer.h"
#include "http/ServerLimits.h"
#include "http/ServerSessionInterface.h"
#include "http/detail/PeerConnectionQuota.h"
#include "http/detail/SessionLogLines.h"
#include "platform/net/TcpPeerUser.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Morvane::Dravik::Http::Detail {

// Why a request header's framing is refused (RFC 9112: a second Host field, Transfer-Encoding
// beside Content-Length, a final coding that is not the one "chunked"), or null when it is not.
// Such a request would be read one way here and another way by a proxy in front.
const char* FramingFault(const boost::beast::http::request_header<>& header);

// The request as route handlers see it, from its header: method, target and header fields.
Request ToRequest(const boost::beast::http::request_header<>& header);

// How a session ends its side of a stream (after its last answer it stops sending, so the peer
// reads the end of the stream; when the idle deadline passes it stops the pending read, then
// closes the stream), and what it can learn of the other end.
template <class Stream>
struct SessionStreamEnds;

template <>
struct SessionStreamEnds<boost::asio::ip::tcp::socket> {
    static void StopSending(boost::asio::ip::tcp::socket& socket, boost::system::error_code& error)
    {
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
    }
    static void StopReading(boost::asio::ip::tcp::socket& socket)
    {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    }
    static void Close(boost::asio::ip::tcp::socket& socket)
    {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    static std::optional<std::uint32_t> PeerUser(boost::asio::ip::tcp::socket& socket)
    {
        return Platform::Net::TcpPeerUser(socket.native_handle());
    }
    // The end of the stream or a reset waits to be read. Only while no read is pending.
    static bool PeerGone(boost::asio::ip::tcp::socket& socket);
};

template <class Stream>
class BasicServerSession final : public ServerSessionInterface,
                                 public std::enable_shared_from_this<BasicServerSession<Stream>> {
public:
    // The log lines are shared by the sessions of one server, so that no stream of connections
    // writes more than a few lines a minute. The slot is the connection's place in its peer
    // user's count, given back when the session ends. The check, when given, sees each request
    // once its header is in and decides whether its body is read (HeaderCheck); without one
    // every body is read.
    BasicServerSession(Stream stream, SessionHandler dispatch, const ServerLimits& limits,
                       std::shared_ptr<SessionLogLines> lines, PeerConnectionQuota::Slot slot = {},
                       HeaderCheck check = nullptr);
    // Frees the request read last and the read buffer, and notes the memory (FreedMemoryReturn.h).
    ~BasicServerSession() override;

    // Starts reading the first request. Call once, on the I/O thread, after construction.
    void Start();

    const Request& GetRequest() override;
    void SendResponse(const Response& response) override;
    std::optional<std::uint32_t> PeerUser() override;
    bool PeerGone() override;
    void Post(std::function<void()> task) override;
    void LimitBody(std::uint64_t bytes) override;

private:
    using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
    using ChunkHeaderCallback =
        std::function<void(std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& error)>;

    // Frees the request read last and notes the memory it took (FreedMemoryReturn.h): one whose
    // body took a megabyte or more has the heap memory it leaves free given back to the system,
    // whatever became of it, and so have many small ones together.
    void ReleaseRequest();
    // Frees the request read last; the bytes it took, roughly.
    std::size_t DropRequest();
    // Refuses a request with more fields than its bound (431).
    void RefuseFields(const char* where, std::uint32_t most);
    void Read();
    // A chunk's size line is in: its extensions count against the body's bound as its data does.
    void OnChunkHeader(std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& error);
    // The idle deadline of the read numbered `read` passed: closes the stream unless that read
    // has ended or has a whole request in.
    void OnIdleDeadline(std::uint64_t read);
    // Closes the connection whose request did not come in whole before the idle deadline.
    void CloseIdle();
    // The header is in: a request whose framing is ambiguous is refused, any other goes to the
    // check, which may let its body be read.
    void OnHeader(const boost::system::error_code& error);
    // The check let the body be read: reads it, unless an answer was given meanwhile or the
    // idle deadline passed before the whole request was in.
    void ReadBody();
    void OnRead(const boost::system::error_code& error);
    void Write(bool closeAfter);
    // The write deadline of the write numbered `write` passed: closes the stream unless that
    // write has ended.
    void OnWriteDeadline(std::uint64_t write);
    void OnWrite(const boost::system::error_code& error, bool closeAfter);
    void Shutdown();
    // Answers with the status and no body, then closes the connection.
    void Refuse(boost::beast::http::status status);
    // Refuses a chunk's size line or trailer fields that the read buffer cannot hold (413).
    void RefuseFraming();
    // Refuses a body over the request's bound (413), with the line that says so.
    void RefuseBody(const std::string& why);

    // Declared before the stream, so that the place is given back only once the stream is closed.
    PeerConnectionQuota::Slot slot_;
    Stream stream_;
    // What is read and not parsed yet; its most is the server's readBufferLimit.
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    // The request as handlers see it: made from the header once it is in; the body and the
    // trailer fields join it once the whole request is.
    Request request_;
    // The fields of the current request's header, so that those of its trailer can be told.
    std::size_t headerFields_ = 0;
    // The parser calls it by reference: it lives as long as the session.
    ChunkHeaderCallback chunkHeader_;
    // The current request's chunk data and extensions so far.
    std::uint64_t chunkBytes_ = 0;
    boost::beast::http::response<boost::beast::http::string_body> response_;
    SessionHandler dispatch_;
    HeaderCheck check_;
    ServerLimits limits_;
    // The bound of the current request's body: the server's, or less (LimitBody). Set by a
    // check on any thread before it lets the body be read.
    std::atomic<std::uint64_t> bodyLimit_;
    Async::Timer idleDeadline_;
    bool idleDeadlinePassed_ = false;
    // Reads started, and whether the last one is still waiting for its request (also while its
    // header waits for the check). A deadline whose handler was already queued when its read
    // ended must not close the connection.
    std::uint64_t reads_ = 0;
    bool reading_ = false;
    Async::Timer writeDeadline_;
    bool writeDeadlinePassed_ = false;
    // Writes started, and whether the last one is still pending.
    std::uint64_t writes_ = 0;
    bool writing_ = false;
    std::shared_ptr<SessionLogLines> lines_;
};

using ServerSession = BasicServerSession<boost::asio::ip::tcp::socket>;
extern template class BasicServerSession<boost::asio::ip::tcp::socket>;

}  // namespace Morvane::Dravik::Http::Detail
