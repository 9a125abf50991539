#pragma once

namespace Morvane::Dravik::Tervalis::Windows {

// What the service object asks of the backend core: start its components and threads, and
// begin the ordered stop. Both run on the "TervalisService" thread; Stop returns without
// waiting for the threads (the core's destructor joins them).
class BackendCoreInterface {
public:
    virtual ~BackendCoreInterface() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
