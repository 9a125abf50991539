#pragma once

// What carries one client request's bytes. NoSslPolicy: a TCP socket, which is also the stream.
// SslPolicy: a TLS context of its own (trusting the machine's trusted roots), the TCP socket and
// the TLS stream over it. Private to the library.

#include "http/TlsVerification.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <string>

namespace Morvane::Dravik::Http::Detail {

class NoSslPolicy {
public:
    static constexpr bool kTls = false;

    explicit NoSslPolicy(boost::asio::io_context& context) : socket_(context) {}

    boost::asio::ip::tcp::socket& Socket() { return socket_; }
    boost::asio::ip::tcp::socket& Stream() { return socket_; }

private:
    boost::asio::ip::tcp::socket socket_;
};

class SslPolicy {
public:
    static constexpr bool kTls = true;

    // Throws boost::system::system_error ("context") when the TLS context cannot be made.
    explicit SslPolicy(boost::asio::io_context& context);

    // Makes the checks that the verification asks for: the chain against the trusted roots, and
    // that the certificate names the host (a DNS name, or an IP address for an address literal).
    // Sends the host name as SNI unless it is an address literal.
    void Verify(const std::string& host, TlsVerification verification);

    boost::asio::ip::tcp::socket& Socket() { return stream_.next_layer(); }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& Stream() { return stream_; }

private:
    boost::asio::ssl::context context_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

}  // namespace Morvane::Dravik::Http::Detail
