#pragma once

// One request of the client, over one transport policy (detail/TransportPolicy.h): resolve,
// connect, (TLS handshake,) write, read, then shut down. Each step has a deadline of the
// request's timeout; the callback is called exactly once, with the response or with the error
// of the step that failed. Private to the library.
//
// Runs on the thread of its I/O loop. The pending step and the armed deadline are its only
// owners: it ends when a step starts nothing further.

#include "common/async/Timer.h"
#include "http/ClientInterface.h"
#include "http/detail/TransportPolicy.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>

namespace Morvane::Dravik::Http::Detail {

inline constexpr std::uint32_t kResponseHeaderLimit = 8192;
inline constexpr std::uint64_t kResponseBodyLimit = 8ull * 1024 * 1024;

template <class Policy>
class ClientSession final : public std::enable_shared_from_this<ClientSession<Policy>> {
public:
    ClientSession(boost::asio::io_context& context, const std::string& host, std::uint16_t port,
                  const Request& request, ResponseCallback callback);

    Policy& Transport() { return policy_; }

    // Starts the exchange; on the I/O thread.
    void Start();

private:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

    void Connect(const Endpoints& endpoints);
    void OnConnected(const boost::system::error_code& error);
    void Write();
    void Read();
    void OnRead(const boost::system::error_code& error);
    void ShutDown();
    void OnShutDown(const boost::system::error_code& error);
    void Fail(const char* step, const boost::system::error_code& error);
    void ArmDeadline();
    void Expire();
    // Cancels the deadline; the step's error, or operation_aborted once the deadline has passed.
    boost::system::error_code StepEnded(const boost::system::error_code& error);

    Policy policy_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::beast::flat_buffer buffer_;
    boost::beast::http::request<boost::beast::http::string_body> request_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
    std::string host_;
    std::string port_;
    ResponseCallback callback_;
    Async::Timer deadline_;
    std::int64_t timeout_;
    bool expired_ = false;
};

}  // namespace Morvane::Dravik::Http::Detail
