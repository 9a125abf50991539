/*
 * Encodes 32-bit ARGB pixels as a PNG image in memory: the pixels are reordered into rows, the
 * rows compressed with zlib in one call, and the result wrapped in three chunks, IHDR, IDAT and
 * IEND, which must stay in that order. Nothing comes back when the sizes disagree or compression
 * fails.
 */
#include "platform/icons/PngWriter.h"

#include <zlib.h>

#include <array>
#include <string_view>

namespace Morvane::Platform::Icons {

namespace {

void AppendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Length, type, data and the CRC over type and data.
void AppendChunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data)
{
    // The length counts the data alone, so IHDR says 13 and IEND 0; the CRC starts at typeAt to
    // leave the length out.
    AppendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = ::crc32(0L, out.data() + typeAt, static_cast<uInt>(out.size() - typeAt));
    AppendBigEndian(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> EncodePng(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint32_t> argb)
{
    if (width == 0 || height == 0 || width > 0x7FFF || height > 0x7FFF ||
        argb.size() != static_cast<std::size_t>(width) * height) {
        return std::nullopt;
    }
    // Each row: filter type 0, then R, G, B, A per pixel.
    std::vector<std::uint8_t> rows;
    // One filter byte goes before each row: 32x32 pixels take 32 * (1 + 128) = 4128 bytes.
    rows.reserve(static_cast<std::size_t>(height) * (1 + width * 4));
    for (std::uint32_t y = 0; y < height; ++y) {
        rows.push_back(0);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t pixel = argb[static_cast<std::size_t>(y) * width + x];
            // Alpha moves from the top byte to the end: 0xFF3C78D8 is written as 3C 78 D8 FF.
            rows.push_back(static_cast<std::uint8_t>(pixel >> 16));
            rows.push_back(static_cast<std::uint8_t>(pixel >> 8));
            rows.push_back(static_cast<std::uint8_t>(pixel));
            rows.push_back(static_cast<std::uint8_t>(pixel >> 24));
        }
    }
    uLongf compressedSize = ::compressBound(static_cast<uLong>(rows.size()));
    std::vector<std::uint8_t> compressed(compressedSize);
    if (::compress2(compressed.data(), &compressedSize, rows.data(), static_cast<uLong>(rows.size()),
                    Z_BEST_COMPRESSION) != Z_OK) {
        return std::nullopt;
    }
    // compress2 has replaced the bound in compressedSize with the real length; without the cut,
    // unused bytes would end up in IDAT.
    compressed.resize(compressedSize);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    AppendBigEndian(header, width);
    AppendBigEndian(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, adaptive filters, no interlace
    AppendChunk(png, "IHDR", header);
    AppendChunk(png, "IDAT", compressed);
    AppendChunk(png, "IEND", {});
    return png;
}

}  // namespace Morvane::Platform::Icons
