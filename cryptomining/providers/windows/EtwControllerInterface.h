#pragma once

// The owner of the service's real-time trace session and its consumer.

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class EtwControllerInterface {
public:
    virtual ~EtwControllerInterface() = default;
    // True when the session runs afterwards.
    virtual bool Start() = 0;
    virtual void Stop() = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
