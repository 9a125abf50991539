#pragma once

// The statistics event that records how the service dealt with a detected process, which the
// lifetime counters of "/statistics" count:
//
//   RegisterProcessOutcome(statistics, DetectedAs::SuspectedCryptominer, Statistics::EventResult::BLOCKED, process);
//
// BLOCKED: the service suspended the process and ended it, by the settings or at the user's
// answer. TRUSTED: after the detection the user allowed the process, or the cloud white list
// trusted it. The event names the image and, when an interpreter rule parsed the command line,
// the script it runs.

#include "common/identity/ProcessInfo.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"

#include <optional>

namespace Morvane::Dravik::Tervalis::Metrics {

enum class DetectedAs { SuspiciousProcess, SuspectedCryptominer };

inline void RegisterProcessOutcome(StatisticsCollectorInterface& statistics, DetectedAs kind,
                                   Statistics::EventResult result, const ProcessInfo& process)
{
    const auto& parsed = process.parsedCommandLine;
    const std::optional<std::wstring> script =
        parsed && parsed->script ? std::optional<std::wstring>(*parsed->script) : std::nullopt;
    if (kind == DetectedAs::SuspectedCryptominer) {
        statistics.RegisterEventSuspectedCryptominer(result, process.imagePath, script, parsed.has_value());
    } else {
        statistics.RegisterEventSuspiciousProcess(result, process.imagePath, script, parsed.has_value());
    }
}

}  // namespace Morvane::Dravik::Tervalis::Metrics
