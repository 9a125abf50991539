#pragma once

// Field types of the driver's binary formats. Every field is a byte array, so a struct made of
// them has no padding and an alignment of 1: its layout is exactly the sequence of its fields,
// whatever the host's alignment rules, and integers are little-endian whatever the host's order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace Morvane::Kernel::Wire {

// An unsigned little-endian integer of sizeof(T) bytes.
template <class T>
struct LittleEndian {
    std::array<std::uint8_t, sizeof(T)> bytes{};

    constexpr T Get() const noexcept
    {
        T value = 0;
        for (std::size_t i = sizeof(T); i-- > 0;) {
            value = static_cast<T>((value << 8) | bytes[i]);
        }
        return value;
    }
    constexpr void Set(T value) noexcept
    {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
};

using U8 = LittleEndian<std::uint8_t>;
using U16 = LittleEndian<std::uint16_t>;
using U32 = LittleEndian<std::uint32_t>;
using U64 = LittleEndian<std::uint64_t>;

static_assert(sizeof(U8) == 1 && sizeof(U16) == 2 && sizeof(U32) == 4 && sizeof(U64) == 8);
static_assert(alignof(U64) == 1);

// A fixed array of Units UTF-16 units holding a NUL-terminated text.
template <std::size_t Units>
struct Utf16Field {
    std::array<std::uint8_t, Units * 2> bytes{};

    static constexpr std::size_t kUnits = Units;

    char16_t Unit(std::size_t index) const noexcept
    {
        return static_cast<char16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
    }

    // The text up to its first NUL unit, or all Units units when there is none.
    std::u16string Text() const
    {
        std::u16string text;
        for (std::size_t i = 0; i < Units; ++i) {
            const char16_t unit = Unit(i);
            if (unit == u'\0') {
                break;
            }
            text.push_back(unit);
        }
        return text;
    }

    // Writes the text with its terminator and zero-fills the rest. A text of Units units or more
    // does not fit (the terminator would be lost): the field is left unchanged and false returned.
    bool SetText(std::u16string_view text) noexcept
    {
        if (text.size() >= Units) {
            return false;
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            bytes[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
        }
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(2 * text.size()), bytes.end(), std::uint8_t{0});
        return true;
    }
};

// A fixed data area of Size bytes.
template <std::size_t Size>
struct ByteArea {
    std::array<std::byte, Size> bytes{};

    static constexpr std::size_t kSize = Size;

    // Copies at most Size bytes of the data to the start of the area; the rest becomes zero.
    void Assign(std::span<const std::byte> data) noexcept
    {
        const std::size_t count = std::min(data.size(), Size);
        if (count != 0) {
            std::memcpy(bytes.data(), data.data(), count);
        }
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(count), bytes.end(), std::byte{0});
    }
};

}  // namespace Morvane::Kernel::Wire
