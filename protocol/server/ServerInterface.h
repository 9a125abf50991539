#pragma once

// The management server as the backend core sees it: started once when the service starts,
// stopped once in its stop sequence, asked to forward the periodic call to its request
// handler, and told when the service-wide settings change whether requests need authentication.

namespace Morvane::Dravik::Tervalis::Protocol {

class ServerInterface {
public:
    virtual ~ServerInterface() = default;

    // Begins to listen and accept.
    virtual void Start() = 0;
    // No request is served afterwards; safe from any thread.
    virtual void Stop() = 0;
    // Passes the backend core's periodic call on to the request handler.
    virtual void ForwardToHandler() = 0;
    // Whether policy changes need an authenticated caller, from the next request on; any thread.
    virtual void SetAuthenticationRequired(bool required) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
