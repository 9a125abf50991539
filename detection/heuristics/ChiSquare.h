#pragma once

// How far the byte values of a buffer are from an even spread: the chi-square statistic over the
// 256 byte values, in single precision as the Data Encryption test needs it.
//
//   ByteChiSquare(fourHundredZeros);      // 102000
//   ByteChiSquare(randomBytes);           // about 255
//
// expected = size / 256; the squares (count - expected)^2 are summed in byte-value order in
// single precision and divided once by expected. An empty buffer gives a value that is not a
// number.

#include <cstdint>
#include <span>

namespace Morvane::Dravik::Tervalis::Detection {

float ByteChiSquare(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace Morvane::Dravik::Tervalis::Detection
