#pragma once

#include <functional>

namespace Morvane::Dravik::Tervalis::Protection {

// The driver session: the service's protection session with the minifilter driver, shared by
// the components that act on it.
class SessionInterface {
public:
    virtual ~SessionInterface() = default;

    // Whether a driver session exists now.
    virtual bool IsSessionCreated() const = 0;

    // Stops the driver session; logs its result; harmless when it is stopped already.
    virtual void StopSession() = 0;

    // Called after a successful creation, start and deletion of the session, on the thread that
    // made the call; an empty member is skipped.
    std::function<void()> sessionCreatedCallback;
    std::function<void()> sessionStartedCallback;
    std::function<void()> sessionDeletedCallback;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
