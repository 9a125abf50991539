/*
 * Fetches the icon for a path's file type, settles its transparency and encodes it as PNG.
 * ExtractIconPng runs these steps in order and returns nothing, after a warning, at the first that
 * fails. The warnings print the last error, so the steps set one where needed before logging.
 */
#include "restoration/icons/IconExtractor.h"

#include "common/logging/Logger.h"
#include "common/process/LastErrorText.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/icons/FileTypeIcon.h"
#include "platform/icons/PngWriter.h"

#include <algorithm>

namespace Morvane::Dravik::Tervalis::Windows {

namespace {

using Common::Windows::AppendGetLastErrorText;
using Common::Windows::QuotedForLog;
namespace Icons = Platform::Icons;

// The icon's pixels with their alpha: kept when any pixel has some, else made from the mask
// (opaque where the mask is 0). Nothing for a monochrome icon, which has no colour bitmap.
boost::optional<std::vector<std::uint32_t>> IconToBitmap(const Icons::IconImage& icon)
{
    if (!icon.colour) {
        // Both this warning and the caller's print the last error, so it is set before either is
        // written.
        Platform::SetLastError(Platform::Error::InvalidHandle);  // the colour bitmap's handle is null
        LOG_WARNING << "Failed to extract icon. Failed to get bitmap: " << AppendGetLastErrorText;
        return boost::none;
    }
    std::vector<std::uint32_t> pixels = *icon.colour;
    // Alpha is the top byte: 0x80FF0000 has some, 0x00FF0000 has none. A single pixel with alpha
    // keeps the whole image as it is.
    const bool hasAlpha = std::any_of(pixels.begin(), pixels.end(), [](std::uint32_t pixel) { return pixel >> 24 != 0; });
    if (!hasAlpha) {
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // Mask and pixels share an index, so the mask needs as many entries. With mask 0,
            // 0x00336699 becomes 0xFF336699.
            if (icon.mask[i] == 0) pixels[i] |= 0xFF000000u;
        }
    }
    return pixels;
}

}  // namespace

boost::optional<PngIcon> IconExtractor::ExtractIconPng(const std::wstring& path)
{
    const std::optional<Icons::IconImage> icon = Icons::FileTypeIcon(path);
    if (!icon) {
        LOG_WARNING << "Failed to extract icon from " << QuotedForLog(path) << ": " << AppendGetLastErrorText;
        return boost::none;
    }
    const auto pixels = IconToBitmap(*icon);
    if (!pixels) {
        LOG_WARNING << "Failed to extract HICON from " << QuotedForLog(path) << ": " << AppendGetLastErrorText;
        return boost::none;
    }
    auto png = Icons::EncodePng(icon->width, icon->height, *pixels);
    if (!png) {
        Platform::SetLastError(Platform::Error::InvalidData);
        LOG_WARNING << "Failed to save icon of " << QuotedForLog(path) << ": " << AppendGetLastErrorText;
        return boost::none;
    }
    LOG_DEBUG << "Extracing icon from file " << QuotedForLog(path) << ". Stream size: " << png->size();
    LOG_INFO << "Extracted icon from file " << QuotedForLog(path) << ": " << icon->width << "x" << icon->height
             << " size: " << png->size();
    // The bytes are moved out here, so the log lines above have to read their size first.
    return PngIcon{icon->width, icon->height, std::move(*png)};
}

}  // namespace Morvane::Dravik::Tervalis::Windows
