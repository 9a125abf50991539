#pragma once

// The facts that go with the report of a rule hit.

#include "contracts/cryptomining/providers/MatcherProviderInterface.h"

#include <cstdint>
#include <optional>

namespace Morvane::Dravik::CryptominingProtection::Rules {

struct RuleTelemetry {
    std::uint32_t RuleID = 0;
    std::optional<double> CPUUsagePercent;
    std::optional<std::uint16_t> LastPort;
    std::optional<Providers::RegexMatchRecord> LastDNSMatch;  // the last DNS name and the expression it hit
};

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
