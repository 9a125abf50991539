#pragma once

// Test helper: reads PNG bytes with an independent reader (platform/tests/data/png_check.py,
// Python's zlib), which checks the signature, every chunk's CRC and the inflated rows.
//
//   std::optional<CheckedPng> png = CheckPng(bytes);
//   EXPECT_EQ(png->width, 32u);
//   EXPECT_EQ(png->pixels[0], "FF000080");    // RRGGBBAA of the top-left pixel

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Testing {

struct CheckedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::string> pixels;  // "RRGGBBAA", top row first
    std::string failure;              // the reader's reason when the bytes are no valid PNG
};

CheckedPng CheckPng(const std::vector<std::uint8_t>& bytes);

// 0xAARRGGBB as the reader prints it.
std::string RgbaWord(std::uint32_t argb);

}  // namespace Morvane::Testing
