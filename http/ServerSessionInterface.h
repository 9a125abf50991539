#pragma once

#include "http/Request.h"
#include "http/Response.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Morvane::Dravik::Http {

// One request on one connection, as a route handler sees it. The handler shares ownership of
// the session: the connection stays open while the handler, or a task it gave the pointer to,
// keeps a copy; dropping the last copy without SendResponse closes the connection without an
// answer.
//
// Every operation may be called from any thread. SendResponse is called at most once per
// request; no operation is called again for that request afterwards.
class ServerSessionInterface {
public:
    virtual ~ServerSessionInterface() = default;

    // The request most recently read: its method, target and header fields, and its body once
    // it is read. A chunked request's trailer fields join its header fields once the body is in
    // (where a name is in both, the header's value stands). The request is made once, as it is
    // read: the reference stays valid while the caller keeps the session, until SendResponse.
    virtual const Request& GetRequest() = 0;

    // Sends the answer: the status (0 for one outside the Status set, written as "000") and
    // the body; the response's headers are not sent. A 204 with a body throws
    // std::invalid_argument("invalid response body") and writes nothing.
    virtual void SendResponse(const Response& response) = 0;

    // The user of the process at the other end of the connection, when that process runs on
    // this machine, still holds its socket, and the system can tell; nothing otherwise (a client
    // that has closed its socket is nobody). Asked anew at each call.
    virtual std::optional<std::uint32_t> PeerUser() = 0;

    // True once the client has closed or reset the connection, so that an answer would reach
    // nobody. A client that only stopped sending and still waits for the answer looks the same.
    virtual bool PeerGone() = 0;

    // Runs the task on the thread of the server's I/O loop, where route handlers run.
    virtual void Post(std::function<void()> task) = 0;

    // Lowers the most this request's body may hold below the server's bound (ServerLimits), for
    // a route that needs little: called by a header check before it lets the body be read. A
    // body declared larger is then refused as soon as the check lets it be read, and one sent in
    // chunks once it grows beyond the bound; either way 413, the connection closed, the rest
    // unread. A bound above the server's changes nothing.
    virtual void LimitBody(std::uint64_t bytes) = 0;
};

// Route handlers and the default handler.
using SessionHandler = std::function<void(std::shared_ptr<ServerSessionInterface>)>;

// A route's look at a request whose header is in and whose body is not read yet, so that a
// request the route refuses anyway (one without a valid token, say) is answered before its body
// takes any memory: GetRequest gives the method, target and header fields and an empty body.
// The check either lets the body be read (calls `readBody`; the route's handler then gets the
// whole request), or answers with SendResponse, after which the connection is closed (its body
// was never read), or drops both, which closes the connection unanswered. Either call may come
// from any thread, later; `readBody` keeps the session until it is called or dropped.
using HeaderCheck = std::function<void(std::shared_ptr<ServerSessionInterface> session, std::function<void()> readBody)>;

}  // namespace Morvane::Dravik::Http
