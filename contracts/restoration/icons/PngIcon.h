#pragma once

// An icon as PNG bytes with its size in pixels.

#include <cstdint>
#include <vector>

namespace Morvane::Dravik::Tervalis {

struct PngIcon {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::vector<std::uint8_t> Png;

    friend bool operator==(const PngIcon&, const PngIcon&) = default;
};

}  // namespace Morvane::Dravik::Tervalis
