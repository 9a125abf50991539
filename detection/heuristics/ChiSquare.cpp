/*
 * Scores how unevenly byte values are spread in a buffer.
 */
#include "detection/heuristics/ChiSquare.h"

#include <array>

namespace Morvane::Dravik::Tervalis::Detection {

float ByteChiSquare(std::span<const std::uint8_t> bytes) noexcept
{
    std::array<std::uint32_t, 256> counts{};
    for (const std::uint8_t byte : bytes) {
        ++counts[byte];
    }
    const float expected = static_cast<float>(bytes.size()) * (1.0F / 256.0F);
    float sum = 0.0F;
    for (const std::uint32_t count : counts) {
        const float difference = static_cast<float>(count) - expected;
        sum += difference * difference;
    }
    // For 400 zero bytes expected is 1.5625 and the sum 159375, which gives 102000; an empty
    // buffer divides 0 by 0.
    return sum / expected;
}

}  // namespace Morvane::Dravik::Tervalis::Detection
