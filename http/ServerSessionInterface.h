#pragma once

#include "http/Request.h"
#include "http/Response.h"

#include <functional>
#include <memory>

namespace Morvane::Dravik::Http {

// One request on one connection, as a route handler sees it. The handler shares ownership of
// the session: the connection stays open while the handler, or a task it gave the pointer to,
// keeps a copy; dropping the last copy without SendResponse closes the connection without an
// answer.
//
// GetRequest and SendResponse may be called from any thread. SendResponse is called at most
// once per request; neither is called again for that request afterwards.
class ServerSessionInterface {
public:
    virtual ~ServerSessionInterface() = default;

    // The request most recently read.
    virtual Request GetRequest() = 0;

    // Sends the answer: the status (0 for one outside the Status set, written as "000") and
    // the body; the response's headers are not sent. A 204 with a body throws
    // std::invalid_argument("invalid response body") and writes nothing.
    virtual void SendResponse(const Response& response) = 0;
};

// Route handlers and the default handler.
using SessionHandler = std::function<void(std::shared_ptr<ServerSessionInterface>)>;

}  // namespace Morvane::Dravik::Http
