#pragma once

// The tests that IsTrustedProcess (TrustStatusCheckerInterface) applies, as a bit set.
//
//   checker.IsTrustedProcess(accessor, TrustCheckFlags::TrustedSignatures, true);
//   checker.IsTrustedProcess(accessor, TrustCheckFlags::NotExplicitlyMonitored | TrustCheckFlags::TrustedSignatures, true);

#include <cstdint>

namespace Morvane::Dravik::Tervalis::Protection {

enum class TrustCheckFlags : std::uint32_t {
    None = 0,
    NotExplicitlyMonitored = 1,  // neither the process nor its parent is explicitly monitored
    TrustedSignatures = 2,       // the signatures of the process and of its parent are trusted
    SelfDefenseWhiteHash = 4,    // accepts an image on the self-defense image white hash list
};

constexpr TrustCheckFlags operator|(TrustCheckFlags a, TrustCheckFlags b) noexcept
{
    return static_cast<TrustCheckFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr TrustCheckFlags operator&(TrustCheckFlags a, TrustCheckFlags b) noexcept
{
    return static_cast<TrustCheckFlags>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

// True when every bit of `wanted` is set in `flags`.
constexpr bool HasFlags(TrustCheckFlags flags, TrustCheckFlags wanted) noexcept
{
    return (flags & wanted) == wanted;
}

}  // namespace Morvane::Dravik::Tervalis::Protection
