#pragma once

// The telemetry collector of the service: one telemetry object per reviewed stack-trace alarm
// of a process image not reported yet.
//
//   collector.SetCollectTelemetry(mlSettings.CollectTelemetry);
//   collector.AddMlTelemetry(recordBytes, anomalyBefore, {{L"model_version", L"3"}, ...});

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "contracts/metrics/TelemetryCollectorInterface.h"

namespace Morvane::Dravik::Tervalis::Metrics::Windows {

class TelemetryCollectorInterface : public Metrics::TelemetryCollectorInterface {
public:
    using Values = std::vector<std::pair<std::wstring, std::wstring>>;

    // The record is the stack-trace record as the driver delivered it, all of its bytes;
    // nothing past them is read, whatever the record's length field says.
    virtual void AddMlTelemetry(std::span<const std::uint8_t> record, std::uint16_t anomalyBefore,
                                const Values& values) = 0;
    virtual void SetCollectTelemetry(bool collect) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics::Windows
