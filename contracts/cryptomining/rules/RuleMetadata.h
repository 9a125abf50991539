#pragma once

// What identifies a cryptominer rule, copied from the rules document; it goes with every report.
// Its log form: [1, "Pool DNS and stratum port"].

#include <cstdint>
#include <ostream>
#include <string>

namespace Morvane::Dravik::CryptominingProtection::Rules {

struct RuleMetadata {
    std::uint32_t ID = 0;
    std::string Name;
    bool ShouldAlertUser = false;

    friend bool operator==(const RuleMetadata&, const RuleMetadata&) = default;
};

inline std::ostream& operator<<(std::ostream& stream, const RuleMetadata& metadata)
{
    return stream << '[' << metadata.ID << ", \"" << metadata.Name << "\"]";
}

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
