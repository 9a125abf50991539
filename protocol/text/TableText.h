#pragma once

// The text of an enumeration value from a table indexed by the value, or a fallback for a value
// past the table's end (negative values included).
//
//   constexpr std::array<std::string_view, 2> Texts{"blocked", "trusted"};
//   TableText(EventResult::TRUSTED, Texts, "")     // "trusted"

#include <cstdint>
#include <span>
#include <string_view>

namespace Morvane::Dravik::Tervalis::Protocol {

template <class Enumeration>
std::string_view TableText(Enumeration value, std::span<const std::string_view> texts, std::string_view fallback)
{
    const auto index = static_cast<std::uint64_t>(static_cast<std::uint32_t>(value));
    return index < texts.size() ? texts[index] : fallback;
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
