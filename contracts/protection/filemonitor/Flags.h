#pragma once

// A set of bit flags named by an enumeration whose values are the bits themselves.
//
//   Flags<4, FileIOContext> context(FileIOContext::UntrustedProcess);
//   context.Set(FileIOContext::InjectedCode);
//   if (context.Test(FileIOContext::InjectedCode)) ...     // true
//   context.Value();                                         // 3
//
// Only the lowest Bits bits are kept: a value given with higher bits loses them.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Morvane::Dravik::Tervalis {

template <std::size_t Bits, class Enum>
class Flags {
    static_assert(std::is_enum_v<Enum>);
    static_assert(Bits > 0 && Bits <= 64);

public:
    static constexpr std::uint64_t Mask = Bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << Bits) - 1;

    constexpr Flags() noexcept = default;
    constexpr explicit Flags(Enum flag) noexcept : value_(Bit(flag)) {}
    static constexpr Flags FromValue(std::uint64_t value) noexcept
    {
        Flags flags;
        flags.value_ = value & Mask;
        return flags;
    }

    constexpr bool Test(Enum flag) const noexcept { return (value_ & Bit(flag)) != 0; }
    constexpr Flags& Set(Enum flag) noexcept
    {
        value_ |= Bit(flag);
        return *this;
    }
    constexpr Flags& Reset(Enum flag) noexcept
    {
        value_ &= ~Bit(flag);
        return *this;
    }
    constexpr bool None() const noexcept { return value_ == 0; }
    constexpr std::uint64_t Value() const noexcept { return value_; }

    friend constexpr bool operator==(const Flags&, const Flags&) = default;

private:
    static constexpr std::uint64_t Bit(Enum flag) noexcept
    {
        return static_cast<std::uint64_t>(static_cast<std::underlying_type_t<Enum>>(flag)) & Mask;
    }

    std::uint64_t value_ = 0;
};

}  // namespace Morvane::Dravik::Tervalis
