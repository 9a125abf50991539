#pragma once

// The hash of the lists' path and name sets: 64-bit FNV-1a over the text's UTF-16 code units,
// each as two bytes, low byte first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Morvane::Dravik::Tervalis {

struct Fnv1aHash {
    std::size_t operator()(std::wstring_view text) const noexcept
    {
        std::uint64_t hash = 14695981039346656037ull;
        const auto add = [&hash](std::uint16_t unit) {
            for (int shift : {0, 8}) {
                hash ^= static_cast<std::uint8_t>(unit >> shift);
                hash *= 1099511628211ull;
            }
        };
        for (const wchar_t c : text) {
            const auto code = static_cast<std::uint32_t>(c);
            if (code >= 0x10000 && code <= 0x10FFFF) {
                add(static_cast<std::uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
                add(static_cast<std::uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
            } else {
                add(static_cast<std::uint16_t>(code));
            }
        }
        return static_cast<std::size_t>(hash);
    }
    std::size_t operator()(const std::wstring& text) const noexcept { return (*this)(std::wstring_view(text)); }
};

}  // namespace Morvane::Dravik::Tervalis
