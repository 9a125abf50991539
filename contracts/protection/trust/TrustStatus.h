#pragma once

// How far a process, an image file or a remote connection is trusted: the value the driver is
// told, and the driver session's text for it.
//
//   api.VardenoSetProcessTrustStatus(id, static_cast<std::uint32_t>(TrustStatus::WhiteListed));
//   LOG_INFO << "Trust status: " << TrustStatus::WhiteListed;      // "white listed"

#include <cstdint>
#include <ostream>

namespace Morvane::Dravik::Tervalis::Protection {

enum class TrustStatus : std::uint32_t {
    NotTrusted = 0,
    NotTrustedTrackedOnly = 1,  // never the answer of the trust status checker
    WhiteListed = 2,
    BlackListed = 3,
    WhiteListedIgnoreInjections = 4,
};

// The statuses that trust a process: plainly white listed, or white listed ignoring injections
// (the maker's and the trusted signers' processes).
constexpr bool IsTrustedStatus(TrustStatus status) noexcept
{
    return status == TrustStatus::WhiteListed || status == TrustStatus::WhiteListedIgnoreInjections;
}

// The text of a value; "unknown" for a number outside 0 to 4.
constexpr const char* TrustStatusText(TrustStatus status) noexcept
{
    switch (status) {
    case TrustStatus::NotTrusted: return "not trusted";
    case TrustStatus::NotTrustedTrackedOnly: return "not trusted (tracked only)";
    case TrustStatus::WhiteListed: return "white listed";
    case TrustStatus::BlackListed: return "black listed";
    case TrustStatus::WhiteListedIgnoreInjections: return "white listed ignore injections";
    }
    return "unknown";
}

inline std::ostream& operator<<(std::ostream& stream, TrustStatus status)
{
    return stream << TrustStatusText(status);
}

}  // namespace Morvane::Dravik::Tervalis::Protection
