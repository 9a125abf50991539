#pragma once

// Sends machine-learning telemetry in batches; Start begins the periodic upload, Stop ends it
// with a last upload of what is queued.

namespace Morvane::Dravik::Tervalis::Metrics {

class TelemetryCollectorInterface {
public:
    virtual ~TelemetryCollectorInterface() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics
