#pragma once

// A PNG encoder for 32-bit ARGB pixels: 8-bit RGBA (colour type 6), no interlace, one zlib
// stream in IDAT chunks, each chunk with its CRC.
//
//   std::vector<std::uint8_t> png = EncodePng(32, 32, pixels);   // pixels: 0xAARRGGBB, top row first
//
// Nothing when the sizes are 0, the pixel count is not width x height, or zlib fails.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Morvane::Platform::Icons {

std::optional<std::vector<std::uint8_t>> EncodePng(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint32_t> argb);

}  // namespace Morvane::Platform::Icons
