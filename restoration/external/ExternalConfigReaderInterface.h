#pragma once

// Carries the agent core's telemetry switch into the service settings.
//
//   updates.Post([&] { globalUpdater.UpdateNow(); reader.ReadTelemetrySetting(); });   // at start

namespace Morvane::Dravik::Tervalis {

class ExternalConfigReaderInterface {
public:
    virtual ~ExternalConfigReaderInterface() = default;
    // Reads the agent core's configuration file and publishes the service settings with its
    // switch as SendTelemetry; does nothing without a file location.
    virtual void ReadTelemetrySetting() = 0;
};

}  // namespace Morvane::Dravik::Tervalis
