#pragma once

// The HTTP client over the library's own sessions: each request resolves the name, connects,
// writes one HTTP/1.1 request, reads one response and closes. Nothing is kept between requests.
//
//   Client client(clientExecutor);
//   Request request{Method::Post, {}, "/alerts", body, 5000};
//   client.Send("127.0.0.1", 8443, request, [](const auto& response, const auto& error) { ... });
//
// Every step (resolution, connect, TLS handshake, write, read, TLS shutdown) has a deadline of
// the request's timeout in milliseconds. The response is read with at most 8192 bytes of header
// fields and 8 MiB of body. Under TLS the chain is verified against the trusted roots
// (platform/certificates/TrustedRoots.h) and the certificate must name the host; the host name
// goes out as SNI.
//
// Steps and callbacks run on the thread that runs the executor's I/O loop; Send and SendSecure
// may be called from any thread. Requests in flight outlive the client; the executor must
// outlive them.

#include "http/ClientInterface.h"

namespace Morvane::Dravik::Async {
class Executor;
}

namespace Morvane::Dravik::Http {

class Client final : public ClientInterface {
public:
    explicit Client(Async::Executor& executor);

    void Send(const std::string& host, std::uint16_t port, const Request& request, ResponseCallback callback) override;
    void SendSecure(const std::string& host, std::uint16_t port, const Request& request, ResponseCallback callback,
                    bool verifyPeer) override;

private:
    Async::Executor& executor_;
};

}  // namespace Morvane::Dravik::Http
