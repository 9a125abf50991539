#pragma once

#include "http/Request.h"
#include "http/Response.h"

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace Morvane::Dravik::Http {

// Called once for every request a client started: with the response and a success code, or
// with nothing and the error that stopped the exchange.
using ResponseCallback = std::function<void(const boost::optional<Response>&, const boost::system::error_code&)>;

// Sends one request and hands the outcome to the callback. Both calls return at once and may be
// called from any thread; the callback runs later on the client's own thread.
class ClientInterface {
public:
    virtual ~ClientInterface() = default;

    virtual void Send(const std::string& host, std::uint16_t port, const Request& request, ResponseCallback callback) = 0;

    // Over TLS. The peer's chain and host name are always verified; the flag is kept for the
    // callers that pass it and has no effect.
    virtual void SendSecure(const std::string& host, std::uint16_t port, const Request& request,
                            ResponseCallback callback, bool verifyPeer) = 0;
};

}  // namespace Morvane::Dravik::Http
