#pragma once

// The kind-specific fields of the two process alerts that the suspicious-process manager
// raises; the user alerter moves them into the alert field by field (contracts/protocol/alerts/Alerts.h
// says what each means).

#include "contracts/detection/HeuristicResult.h"
#include "contracts/protection/trust/MonitoredReason.h"

#include <boost/optional/optional.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

struct SuspiciousProcessAlertData {
    std::optional<std::uint64_t> threatId;
    bool injection = false;
    bool suspended = false;
    bool recover = false;
    bool block = false;
    std::uint64_t detectionCount = 0;
    Detection::HeuristicResult suspectedReason;
    boost::optional<Protection::MonitoredReason> monitoredReason;
    std::vector<std::wstring> affectedFiles;
};

struct SuspectedCryptominerAlertData {
    std::optional<std::uint64_t> threatId;
    bool suspended = false;
    bool block = false;
    std::wstring ruleName;
};

}  // namespace Morvane::Dravik::Tervalis
