/*
 * Runs a scripted HTTP or HTTPS server on a loopback port chosen by the system. The accept thread
 * takes connections and serves each itself or, in concurrent mode, gives it a thread;
 * ServeConnection then reads a request, records it, asks NextAnswer what to do and carries that
 * out. A watchdog thread cuts off connections whose client lets its idle limit pass. The test's
 * calls and these threads share Impl's state under one mutex, apart from a few atomic switches.
 * Destruction sets stopping, shuts the sockets down to end blocking calls, then joins the threads.
 */
#include "http/testing/TestServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

namespace Morvane::Testing {
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

bool SameName(const std::string& left, const std::string& right)
{
    // The sizes are compared first because std::equal reads as many characters of right as left
    // has. The casts matter: std::tolower is undefined for a negative char.
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

ScriptedAnswer ScriptedAnswer::Respond(unsigned status, std::string body,
                                       std::vector<std::pair<std::string, std::string>> headers)
{
    return {Kind::Respond, status, std::move(headers), std::move(body)};
}

ScriptedAnswer ScriptedAnswer::After(std::chrono::milliseconds wait) const
{
    // Works on a copy, so one answer can be the base of several delayed ones.
    ScriptedAnswer delayed = *this;
    delayed.delay = wait;
    return delayed;
}

ScriptedAnswer ScriptedAnswer::Drop()
{
    return {Kind::Drop, 0, {}, {}};
}

ScriptedAnswer ScriptedAnswer::Silence()
{
    return {Kind::Silence, 0, {}, {}};
}

ScriptedAnswer ScriptedAnswer::RespondAndDrop(unsigned status, std::string body)
{
    return {Kind::RespondAndDrop, status, {}, std::move(body)};
}

ScriptedAnswer ScriptedAnswer::CutShort(unsigned status, std::string body, std::size_t sentBytes)
{
    ScriptedAnswer answer{Kind::CutShort, status, {}, std::move(body)};
    // The size comes from answer.body, as body has been moved from. A sentBytes of 100 for a
    // 6-byte body becomes 6.
    answer.sentBytes = std::min(sentBytes, answer.body.size());
    return answer;
}

ScriptedAnswer ScriptedAnswer::Streamed(unsigned status, std::size_t bodyBytes)
{
    ScriptedAnswer answer{Kind::Streamed, status, {}, {}};
    answer.streamedBytes = bodyBytes;
    return answer;
}

// The first field wins when a name is repeated; a header with an empty value gives an empty
// string, not nothing.
std::optional<std::string> RecordedRequest::Header(const std::string& name) const
{
    for (const auto& [field, value] : headers) {
        if (SameName(field, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t RecordedRequest::CountOf(const std::string& name) const
{
    std::size_t count = 0;
    for (const auto& header : headers) {
        count += SameName(header.first, name) ? 1 : 0;
    }
    return count;
}

struct TestServer::Impl {
    // One accepted connection. Its thread (none when served on the accept thread) owns the
    // socket; the fields are guarded by the lock, and the record lives until the thread is joined.
    struct Connection {
        // -1 once the socket is closed, so that nobody shuts down a descriptor reused since.
        int fd;
        // Set when served concurrently.
        std::optional<std::chrono::milliseconds> idleLimit;
        std::size_t bodyLimit;
        // When the watchdog closes it; max while no request is awaited.
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
        // Set after the socket is closed. From then on AwaitFreeSlot may remove the record, so its
        // thread must not touch it again.
        bool done = false;
        std::thread thread;
    };

    explicit Impl(const CertificateFiles* certificate)
        : acceptor(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          tls(certificate != nullptr),
          tlsContext(boost::asio::ssl::context::tls_server)
    {
        if (tls) {
            tlsContext.use_certificate_chain_file(certificate->certificate.string());
            tlsContext.use_private_key_file(certificate->key.string(), boost::asio::ssl::context::pem);
        }
        // Started last: Serve uses the acceptor and the TLS context, and a certificate file that
        // cannot be loaded throws before there is a thread to join.
        thread = std::thread([this] { Serve(); });
    }

    ~Impl()
    {
        {
            // stopping is set before any socket is shut down: the accept that fails then finds it
            // and returns instead of trying again, and no further connection is recorded.
            std::lock_guard guard(lock);
            stopping = true;
            for (const Connection& connection : connections) {
                if (connection.fd >= 0) {
                    ::shutdown(connection.fd, SHUT_RDWR);
                }
            }
        }
        connectionsChanged.notify_all();
        // Wakes the blocking accept.
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        thread.join();
        if (watchdog.joinable()) {
            watchdog.join();
        }
        // No record is added or removed any more; each thread ends with its shut-down connection.
        for (Connection& connection : connections) {
            if (connection.thread.joinable()) {
                connection.thread.join();
            }
        }
    }

    void Serve()
    {
        for (;;) {
            if (!AwaitFreeSlot()) {
                return;
            }
            tcp::socket socket(context);
            boost::system::error_code error;
            acceptor.accept(socket, error);
            std::unique_lock guard(lock);
            // Looked at before error, since shutting down the acceptor makes accept fail. A
            // connection that still got in is closed by the socket's destructor.
            if (stopping) {
                return;
            }
            if (error) {
                continue;
            }
            ++accepted;
            // A std::list keeps this reference valid while other records come and go; the
            // connection's thread works with it.
            Connection& connection = connections.emplace_back();
            connection.fd = socket.native_handle();
            // Limits are copied at accept, so a later ServeConcurrently leaves open connections as
            // they are. One served on this thread gets 64 MiB and no idle limit.
            connection.bodyLimit = concurrent ? limits.bodyLimit : 64ull * 1024 * 1024;
            if (concurrent) {
                connection.idleLimit = limits.idleLimit;
                try {
                    // Assigned under the lock, so nobody can find the record done and join its
                    // thread before the assignment is complete.
                    connection.thread = std::thread([this, &connection, socket = std::move(socket)]() mutable {
                        ServeAndClose(connection, socket);
                    });
                } catch (const std::system_error&) {
                    // No thread: the connection went with the function that would have served it.
                    connection.fd = -1;
                    connection.done = true;
                }
                continue;
            }
            // Served without the lock, which the test's calls and the destructor need meanwhile.
            guard.unlock();
            ServeAndClose(connection, socket);
        }
    }

    // Joins the threads of ended connections and, while connections are served concurrently,
    // waits until fewer than the bound are open; false when the server stops.
    bool AwaitFreeSlot()
    {
        std::list<Connection> ended;
        bool go;
        {
            std::unique_lock guard(lock);
            // With a bound of 2 and two connections open, the accept thread stays here until one
            // is done, the limits change or the server stops; further clients wait in the kernel's
            // queue.
            connectionsChanged.wait(guard, [this] {
                const auto open = std::count_if(connections.begin(), connections.end(),
                                                [](const Connection& connection) { return !connection.done; });
                return stopping || !concurrent || static_cast<std::size_t>(open) < limits.connections;
            });
            go = !stopping;
            for (auto at = connections.begin(); at != connections.end();) {
                // Fetched before the splice, which moves the element into the other list, where
                // its successor is the end of ended.
                const auto next = std::next(at);
                if (at->done) {
                    ended.splice(ended.end(), connections, at);
                }
                at = next;
            }
        }
        // Joined without the lock, so other connections go on meanwhile. A record has no thread
        // when it was served on this one or when none could be started.
        for (Connection& connection : ended) {
            if (connection.thread.joinable()) {
                connection.thread.join();
            }
        }
        return go;
    }

    // Takes one connection from accept to close. A true result of ServeConnection leads to an
    // orderly end (TLS close-notify, or a half-close without TLS); after false the socket is
    // simply closed.
    void ServeAndClose(Connection& connection, tcp::socket& socket)
    {
        boost::system::error_code error;
        if (stallAfterAccept.load()) {
            // The switch is read once: a stalled connection stays stalled until either side ends
            // it, even when stalling is turned off. No deadline is set, so the watchdog leaves it
            // alone.
            WaitUnlessClosed(socket.native_handle(), std::chrono::milliseconds::max());
        } else if (tls) {
            // Without a deadline here, a client that connects and never starts the handshake could
            // hold its slot as long as it liked.
            AwaitClient(connection);
            boost::asio::ssl::stream<tcp::socket&> stream(socket, tlsContext);
            stream.handshake(boost::asio::ssl::stream_base::server, error);
            if (!error) {
                // Null when the client sent no server name; an empty string is recorded then.
                const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
                if (ServeConnection(stream, name != nullptr ? name : "", connection)) {
                    AwaitClient(connection);
                    stream.shutdown(error);
                }
            }
        } else if (ServeConnection(socket, "", connection)) {
            socket.shutdown(tcp::socket::shutdown_send, error);
        }
        {
            std::lock_guard guard(lock);
            // Has to come before the close: in the other order there would be a moment in which
            // the watchdog could shut down a reused number.
            connection.fd = -1;
        }
        socket.close(error);
        {
            std::lock_guard guard(lock);
            connection.done = true;
        }
        // notify_all, since the accept thread and the watchdog wait on the same condition.
        connectionsChanged.notify_all();
    }

    // From now on the connection has its idle limit (if it has one) for the client's next step:
    // the TLS handshake, a complete request, or the TLS close.
    void AwaitClient(Connection& connection)
    {
        // Connections served on the accept thread have no limit. Read without the lock because it
        // is set before serving starts.
        if (!connection.idleLimit) {
            return;
        }
        {
            std::lock_guard guard(lock);
            connection.deadline = std::chrono::steady_clock::now() + *connection.idleLimit;
        }
        // The watchdog may be asleep without a limit or until a later deadline and has to work out
        // its sleep anew.
        connectionsChanged.notify_all();
    }

    // Needs no notification: at worst the watchdog wakes at the old deadline, finds nothing due
    // and sleeps again. No limit runs while the answer is chosen, delayed and written.
    void ClientAnswered(Connection& connection)
    {
        std::lock_guard guard(lock);
        connection.deadline = std::chrono::steady_clock::time_point::max();
    }

    // The watchdog's thread: shuts down each connection whose deadline passed, which ends the
    // read its thread is blocked in.
    void Watch()
    {
        std::unique_lock guard(lock);
        while (!stopping) {
            const auto now = std::chrono::steady_clock::now();
            // Becomes the earliest deadline still ahead. With deadlines in 3 s and 5 s the thread
            // sleeps 3 s, shuts the first connection down, then sleeps until the second.
            auto next = std::chrono::steady_clock::time_point::max();
            for (Connection& connection : connections) {
                if (connection.fd < 0 || connection.deadline == std::chrono::steady_clock::time_point::max()) {
                    continue;
                }
                if (connection.deadline <= now) {
                    ::shutdown(connection.fd, SHUT_RDWR);
                    // Cleared so that the next round does not find the connection due again.
                    connection.deadline = std::chrono::steady_clock::time_point::max();
                } else {
                    next = std::min(next, connection.deadline);
                }
            }
            if (next == std::chrono::steady_clock::time_point::max()) {
                connectionsChanged.wait(guard);
            } else {
                connectionsChanged.wait_until(guard, next);
            }
        }
    }

    // Sources are tried in a fixed order: the path's script, its responder, its lasting answer,
    // the files, the general script and at last a plain 200. A scripted answer is used up when
    // taken; an emptied path script falls through to the next source.
    ScriptedAnswer NextAnswer(const RecordedRequest& request)
    {
        std::unique_lock guard(lock);
        // For "/a?b=1" this is "/a"; without a '?' find gives npos and substr the whole target.
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (auto scripted = pathScripts.find(path); scripted != pathScripts.end() && !scripted->second.empty()) {
            ScriptedAnswer answer = std::move(scripted->second.front());
            scripted->second.pop_front();
            return answer;
        }
        if (auto responder = pathResponders.find(path); responder != pathResponders.end()) {
            // Copied, then called without the lock: the responder may call the server's own
            // methods, which take it, and RespondPath may replace the stored one meanwhile.
            // Connections served concurrently can run it at the same time.
            const auto respond = responder->second;
            guard.unlock();
            return respond(request);
        }
        if (auto lasting = pathAnswers.find(path); lasting != pathAnswers.end()) {
            return lasting->second;
        }
        // Once ServeFiles was called, even with an empty map, the general script is not reached
        // and an unknown name gives 404. The lookup uses the whole target, query included.
        if (files) {
            const auto file = files->find(request.target);
            return file != files->end() ? ScriptedAnswer::Respond(200, file->second)
                                        : ScriptedAnswer::Respond(404, "not found");
        }
        if (script.empty()) {
            return ScriptedAnswer::Respond(200, "ok");
        }
        ScriptedAnswer answer = std::move(script.front());
        script.pop_front();
        return answer;
    }

    // Ends the connection without a TLS close-notify: half-closes, then reads what the peer still
    // sends (its own close-notify) until it closes too. Closing with those bytes unread would make
    // the kernel answer with a reset, which the peer would see in place of the end of the stream.
    static void DropAfterThePeer(int fd)
    {
        ::shutdown(fd, SHUT_WR);
        pollfd readable{fd, POLLIN, 0};
        char bytes[512];
        while (::poll(&readable, 1, 5000) > 0 && ::recv(fd, bytes, sizeof bytes, 0) > 0) {
        }
    }

    // Serves requests until the client stops asking; false when the connection was dropped.
    template <class Stream>
    bool ServeConnection(Stream& stream, const std::string& serverName, Connection& connection)
    {
        const int fd = boost::beast::get_lowest_layer(stream).native_handle();
        // Lives across requests because a read may take in the start of the next one, which a
        // buffer made per request would lose. A parser handles a single message, so that one is
        // made anew.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(connection.bodyLimit);
            boost::system::error_code error;
            AwaitClient(connection);
            http::read(stream, buffer, parser, error);
            ClientAnswered(connection);
            // Covers the client's close, a malformed request, a body over the limit and the
            // watchdog's shutdown alike.
            if (error) {
                return true;
            }
            const auto& message = parser.get();
            RecordedRequest recorded{std::string(message.method_string()), std::string(message.target()), {},
                                     message.body(), serverName};
            for (const auto& field : message) {
                recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            // Recorded before the answer is chosen or delayed, so WaitForRequests can return while
            // the client is still waiting.
            if (keepRequests.load()) {
                {
                    std::lock_guard guard(lock);
                    requests.push_back(recorded);
                }
                changed.notify_all();
            }

            const ScriptedAnswer answer = NextAnswer(recorded);
            // The delay comes before the kind is looked at, so a Drop or a Silence can be delayed
            // too.
            if (answer.delay.count() > 0 && !WaitUnlessClosed(fd, answer.delay)) {
                return false;
            }
            if (answer.kind == ScriptedAnswer::Kind::Drop) {
                return false;
            }
            if (answer.kind == ScriptedAnswer::Kind::CutShort || answer.kind == ScriptedAnswer::Kind::Streamed) {
                WriteRawAnswer(stream, answer);
                DropAfterThePeer(fd);
                return false;
            }
            if (answer.kind == ScriptedAnswer::Kind::Silence) {
                // Reads and discards until the client closes or the server stops. ClientAnswered
                // has cleared the deadline, so the idle limit does not cut the silence short.
                char byte;
                while (!error) {
                    stream.read_some(boost::asio::buffer(&byte, 1), error);
                }
                return false;
            }
            http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
            for (const auto& [name, value] : answer.headers) {
                // insert rather than set, so a header listed twice, such as Set-Cookie, is sent
                // twice.
                response.insert(name, value);
            }
            response.body() = answer.body;
            const bool keepOpen = message.keep_alive() && !closeAfterEachAnswer.load();
            response.keep_alive(keepOpen);
            // Derives Content-Length from the body, so it has to follow the assignment of the
            // body.
            response.prepare_payload();
            http::write(stream, response, error);
            if (error) {
                return false;
            }
            // The response may just have promised to keep the connection open; the client then
            // meets the end of the stream instead.
            if (answer.kind == ScriptedAnswer::Kind::RespondAndDrop) {
                DropAfterThePeer(fd);
                return false;
            }
            if (!keepOpen) {
                return true;
            }
        }
    }

    // The answers that no well-formed response describes, written byte by byte: a head that
    // announces more body than follows, or a chunked body generated as it is sent. A write error
    // (the client gave up) ends the answer.
    template <class Stream>
    static void WriteRawAnswer(Stream& stream, const ScriptedAnswer& answer)
    {
        boost::system::error_code error;
        const std::string reason = std::string(http::obsolete_reason(static_cast<http::status>(answer.status)));
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\nConnection: close\r\n";
        if (answer.kind == ScriptedAnswer::Kind::CutShort) {
            // For the body "abcdef" with sentBytes 2, the head announces 6 bytes and only "ab"
            // follows.
            head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
            head.append(answer.body, 0, answer.sentBytes);
            boost::asio::write(stream, boost::asio::buffer(head), error);
            return;
        }
        head += "Transfer-Encoding: chunked\r\n\r\n";
        boost::asio::write(stream, boost::asio::buffer(head), error);
        const std::string chunk(64 * 1024, 'x');
        // 150000 bytes go out as chunks of 65536, 65536 and 18928, their sizes written in hex as
        // 10000, 10000 and 49f0. One 64 KiB string is reused, so memory does not grow with the
        // body.
        for (std::size_t left = answer.streamedBytes; left > 0 && !error;) {
            const std::size_t size = std::min(left, chunk.size());
            std::ostringstream framed;
            framed << std::hex << size << "\r\n" << std::string_view(chunk.data(), size) << "\r\n";
            boost::asio::write(stream, boost::asio::buffer(framed.str()), error);
            left -= size;
        }
        // The zero-size chunk tells the client that the body is complete, so it is sent only when
        // no write failed.
        if (!error) {
            boost::asio::write(stream, boost::asio::buffer(std::string_view("0\r\n\r\n")), error);
        }
    }

    // Waits for the time given; false as soon as the client closes the connection (fd) or the
    // server stops.
    bool WaitUnlessClosed(int fd, std::chrono::milliseconds wait)
    {
        // A wait of milliseconds::max() lasts until the client or the server ends the connection.
        const bool unbounded = wait == std::chrono::milliseconds::max();
        // Adding milliseconds::max() to the current time would overflow; end is not used when
        // unbounded.
        const auto end = std::chrono::steady_clock::now() + (unbounded ? std::chrono::milliseconds(0) : wait);
        for (;;) {
            const auto left = unbounded ? std::chrono::milliseconds(1000)
                                        : std::chrono::duration_cast<std::chrono::milliseconds>(
                                              end - std::chrono::steady_clock::now());
            // A wait of 2500 ms polls for 1000, 1000 and about 500 ms before it gets here with
            // nothing left.
            if (left.count() <= 0) {
                return true;
            }
            if (unbounded) {
                std::lock_guard guard(lock);
                if (stopping) {
                    return false;
                }
            }
            // POLLIN is left out: bytes of a further request must not end the wait, only a close.
            pollfd hangup{fd, POLLRDHUP, 0};
            const int ready = ::poll(&hangup, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
            if (ready > 0 && (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                return false;
            }
        }
    }

    // Declared before the acceptor, which is built on it and has to be destroyed first.
    boost::asio::io_context context;
    tcp::acceptor acceptor;
    const bool tls;
    boost::asio::ssl::context tlsContext;
    // Guards the answers, files, recorded requests, limits and connection records; the atomics are
    // read without it.
    mutable std::mutex lock;
    // A request recorded.
    mutable std::condition_variable changed;
    // A connection ended, a deadline was set, or the server stops.
    std::condition_variable connectionsChanged;
    std::deque<ScriptedAnswer> script;
    std::map<std::string, std::deque<ScriptedAnswer>> pathScripts;
    std::map<std::string, ScriptedAnswer> pathAnswers;
    std::map<std::string, std::function<ScriptedAnswer(const RecordedRequest&)>> pathResponders;
    std::optional<std::map<std::string, std::string>> files;
    std::atomic<bool> stallAfterAccept{false};
    std::size_t accepted = 0;
    std::vector<RecordedRequest> requests;
    bool stopping = false;
    std::atomic<bool> closeAfterEachAnswer{false};
    std::atomic<bool> keepRequests{true};
    bool concurrent = false;
    ConcurrentServing limits;
    // In order of accept; an ended one stays until the accept thread joins its thread.
    std::list<Connection> connections;
    // Accepts and serves one connection at a time, or hands each to a thread of its own.
    std::thread thread;
    // Closes connections past their idle limit; started by the first ServeConcurrently(true).
    std::thread watchdog;
};

TestServer::TestServer() : impl_(std::make_unique<Impl>(nullptr)) {}

// The pointer is used only while Impl is constructed, which loads both files, so the caller's
// object need not live on.
TestServer::TestServer(const CertificateFiles& certificate) : impl_(std::make_unique<Impl>(&certificate)) {}

TestServer::~TestServer() = default;

std::uint16_t TestServer::Port() const
{
    // Known as soon as the constructor returns: binding to port 0 made the system choose a free
    // one.
    return impl_->acceptor.local_endpoint().port();
}

void TestServer::CloseAfterEachAnswer(bool close)
{
    impl_->closeAfterEachAnswer = close;
}

// Applies to connections accepted from now on. One being served on the accept thread still holds
// up new ones until it ends.
void TestServer::ServeConcurrently(bool concurrent, ConcurrentServing limits)
{
    {
        std::lock_guard guard(impl_->lock);
        impl_->concurrent = concurrent;
        impl_->limits = limits;
        // Started once and kept running when concurrent serving is turned off, for the connections
        // still open with an idle limit.
        if (concurrent && !impl_->watchdog.joinable()) {
            impl_->watchdog = std::thread([impl = impl_.get()] { impl->Watch(); });
        }
    }
    // The accept thread may be waiting for a slot under the old bound.
    impl_->connectionsChanged.notify_all();
}

void TestServer::Script(std::vector<ScriptedAnswer> answers)
{
    std::lock_guard guard(impl_->lock);
    // Replaces what is left of an earlier script, whereas ScriptPath appends to its queue.
    impl_->script.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void TestServer::ScriptPath(const std::string& path, std::vector<ScriptedAnswer> answers)
{
    std::lock_guard guard(impl_->lock);
    auto& queue = impl_->pathScripts[path];
    queue.insert(queue.end(), std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

void TestServer::AnswerPath(const std::string& path, ScriptedAnswer answer)
{
    std::lock_guard guard(impl_->lock);
    // Stays in force for later requests, but a scripted answer or a responder for the same path
    // goes first.
    impl_->pathAnswers.insert_or_assign(path, std::move(answer));
}

void TestServer::RespondPath(const std::string& path, std::function<ScriptedAnswer(const RecordedRequest&)> responder)
{
    std::lock_guard guard(impl_->lock);
    impl_->pathResponders.insert_or_assign(path, std::move(responder));
}

void TestServer::ServeFiles(std::map<std::string, std::string> files)
{
    std::lock_guard guard(impl_->lock);
    impl_->files = std::move(files);
}

void TestServer::StallAfterAccept(bool stall)
{
    impl_->stallAfterAccept = stall;
}

std::size_t TestServer::AcceptedConnections() const
{
    std::lock_guard guard(impl_->lock);
    // Includes connections that were stalled or have ended; the count never goes down.
    return impl_->accepted;
}

void TestServer::KeepRequests(bool keep)
{
    // While this is off, requests are still answered but are not seen by Requests or
    // WaitForRequests.
    impl_->keepRequests = keep;
}

std::vector<RecordedRequest> TestServer::Requests() const
{
    std::lock_guard guard(impl_->lock);
    return impl_->requests;
}

bool TestServer::WaitForRequests(std::size_t count) const
{
    std::unique_lock guard(impl_->lock);
    // Counts the requests kept since the server was made, not since this call, so it may return at
    // once; false after 60 seconds without enough.
    return impl_->changed.wait_for(guard, std::chrono::seconds(60), [&] { return impl_->requests.size() >= count; });
}

}  // namespace Morvane::Testing
