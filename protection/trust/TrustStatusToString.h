#pragma once

// The driver's form of a trust status: the number the driver API is given and the text the
// monitors write. The driver numbers the statuses in its own order.
//
//   auto [value, text] = TrustStatusToString(TrustStatus::WhiteListed);   // 1, "white listed"
//   api.VardenoSetProcessTrustStatus(id, value);
//
// A number outside the enumeration maps to 0, "not trusted".

#include "contracts/protection/trust/TrustStatus.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection {

namespace DriverTrustValue {
inline constexpr std::uint32_t NotTrusted = 0;
inline constexpr std::uint32_t WhiteListed = 1;
inline constexpr std::uint32_t BlackListed = 2;
inline constexpr std::uint32_t TrackedOnly = 3;
inline constexpr std::uint32_t WhiteListedIgnoreInjections = 4;
}  // namespace DriverTrustValue

constexpr std::pair<std::uint32_t, std::string_view> TrustStatusToString(TrustStatus status) noexcept
{
    switch (status) {
    case TrustStatus::NotTrusted: return {DriverTrustValue::NotTrusted, "not trusted"};
    case TrustStatus::NotTrustedTrackedOnly: return {DriverTrustValue::TrackedOnly, "not trusted (tracked only)"};
    case TrustStatus::WhiteListed: return {DriverTrustValue::WhiteListed, "white listed"};
    case TrustStatus::BlackListed: return {DriverTrustValue::BlackListed, "black listed"};
    case TrustStatus::WhiteListedIgnoreInjections:
        return {DriverTrustValue::WhiteListedIgnoreInjections, "white listed ignore injections"};
    }
    return {DriverTrustValue::NotTrusted, "not trusted"};
}

// Whether the driver lets a process of this status act unreported (white listed, with or
// without injections).
constexpr bool IsDriverWhiteListed(std::uint32_t driverValue) noexcept
{
    return driverValue == DriverTrustValue::WhiteListed || driverValue == DriverTrustValue::WhiteListedIgnoreInjections;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
