#pragma once

// Test double of the Windows TelemetryCollectorInterface: records every call as one line of text
// and keeps the records it was given.
//
//   Metrics::Testing::RecordingTelemetryCollector telemetry;
//   ... the code under test ...
//   EXPECT_EQ(telemetry.Calls(), (std::vector<std::string>{"SetCollectTelemetry 1",
//                                                          "AddMlTelemetry 45 2 model_version=3"}));
//   telemetry.Records()[0]        // the bytes of the first record
//
// Lines: "Start", "Stop", "SetCollectTelemetry 0|1", "AddMlTelemetry <bytes> <anomaly before>"
// followed by " name=value" per value (UTF-8). Any thread may call it.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "contracts/metrics/windows/TelemetryCollectorInterface.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Metrics::Testing {

class RecordingTelemetryCollector : public Windows::TelemetryCollectorInterface {
public:
    void Start() override { Record("Start"); }
    void Stop() override { Record("Stop"); }
    void AddMlTelemetry(std::span<const std::uint8_t> record, std::uint16_t anomalyBefore,
                        const Values& values) override
    {
        std::string line = "AddMlTelemetry " + std::to_string(record.size()) + " " + std::to_string(anomalyBefore);
        for (const auto& [name, value] : values) {
            line += " " + Platform::Text::WideToUtf8(name) + "=" + Platform::Text::WideToUtf8(value);
        }
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
        records_.emplace_back(record.begin(), record.end());
    }
    void SetCollectTelemetry(bool collect) override
    {
        Record(std::string("SetCollectTelemetry ") + (collect ? "1" : "0"));
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::vector<std::uint8_t>> Records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    void Record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::vector<std::uint8_t>> records_;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics::Testing
