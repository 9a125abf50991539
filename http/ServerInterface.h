#pragma once

#include "http/Method.h"
#include "http/ServerSessionInterface.h"

#include <string>
#include <utility>

namespace Morvane::Dravik::Http {

// An HTTP/1.1 server that routes each request by its method and its path.
//
// Routes and the default handler are set before Start, or otherwise never while a request can
// be dispatched. Handlers run on the thread of the server's I/O loop.
class ServerInterface {
public:
    virtual ~ServerInterface() = default;

    // Opens, binds and listens, and starts accepting. Failures are only logged; a port in use
    // is tried again until it is free.
    virtual void Start() = 0;
    // Stops the server's I/O loop: nothing on it advances any more.
    virtual void Stop() = 0;
    // Adds a route: the pattern is an ECMAScript regular expression that must match the whole
    // path (the target before '?' or '#'). The routes of one method are tried newest first, on
    // the I/O thread, for every request: a literal path, or a literal prefix, one repeated atom
    // and a literal suffix ("^/icons/.+$", "^/threat/[0-9]+/files$"), is matched in one pass over
    // the path, whatever its length; any other pattern by the regular expression machine, for
    // the paths that start with its literal prefix.
    // False (and logged) when the same pattern text is already registered for the method; an
    // invalid pattern throws std::regex_error. The check, when given, sees each request of the
    // route once its header is in, before the body is read (HeaderCheck).
    virtual bool AddHandler(const std::string& pattern, Method method, SessionHandler handler,
                            HeaderCheck check) = 0;
    bool AddHandler(const std::string& pattern, Method method, SessionHandler handler)
    {
        return AddHandler(pattern, method, std::move(handler), nullptr);
    }
    // The handler of requests that no route takes; an empty handler removes it. It sees the
    // request's header only, as soon as it is in: the body of such a request is never read, so
    // the connection is closed after the answer unless the request had no body.
    virtual void SetDefaultHandler(SessionHandler handler) = 0;
    // Removes every route and the default handler.
    virtual void ClearHandlers() = 0;
};

}  // namespace Morvane::Dravik::Http
