/*
 * Chooses a picture for a name from its extension. An entry in the registry table comes first,
 * then the painted window for executable extensions, then the painted sheet. TableIcon checks
 * sizes and byte counts before it accepts an entry, and a malformed one is treated as absent.
 * SetFileTypeIcon stores the values in the form TableIcon reads, four bytes per colour pixel and
 * one per mask pixel, so the two must be changed together.
 */
#include "platform/icons/FileTypeIcon.h"

#include "platform/errors/Win32Error.h"
#include "platform/paths/WindowsPath.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/CaseFolding.h"

#include <functional>

namespace Morvane::Platform::Icons {

namespace {

using namespace Morvane::Platform::Registry;

constexpr std::wstring_view kWidth = L"Width";
constexpr std::wstring_view kHeight = L"Height";
constexpr std::wstring_view kColour = L"Colour";
constexpr std::wstring_view kMask = L"Mask";
constexpr std::uint32_t MaskBackground = 0x00FFFFFF;
constexpr std::uint32_t MaxIconSize = 256;

constexpr std::wstring_view ExecutableExtensions[] = {L".exe", L".com", L".scr", L".bat", L".cmd"};

// A 32x32 icon painted by a function of the pixel; transparent pixels (alpha 0) are background.
IconImage Paint(const std::function<std::uint32_t(std::uint32_t x, std::uint32_t y)>& pixel)
{
    // colour starts as an empty vector, not as nothing, because the loop appends through the
    // optional.
    IconImage icon{LargeIconSize, LargeIconSize, std::vector<std::uint32_t>{}, {}};
    for (std::uint32_t y = 0; y < LargeIconSize; ++y) {
        for (std::uint32_t x = 0; x < LargeIconSize; ++x) {
            const std::uint32_t value = pixel(x, y);
            icon.colour->push_back(value);
            icon.mask.push_back(value >> 24 == 0 ? MaskBackground : 0);
        }
    }
    return icon;
}

std::wstring KeyOf(std::wstring_view extension)
{
    return std::wstring(IconTableKey) + L"\\" + std::wstring(extension);
}

std::vector<std::uint8_t> PixelBytes(const std::vector<std::uint32_t>& pixels)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(pixels.size() * 4);
    // Shifts fix the order as blue, green, red, alpha on any machine: 0xFF3C78D8 becomes D8 78 3C
    // FF.
    for (std::uint32_t pixel : pixels) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(pixel >> shift));
    }
    return bytes;
}

// The table's icon for the extension; nothing when it has none or the entry is malformed.
std::optional<IconImage> TableIcon(std::wstring_view extension)
{
    Key key;
    if (extension.empty() || OpenKey(LocalMachine(), KeyOf(extension), Access::Read, key) != Error::Success) {
        return std::nullopt;
    }
    const auto width = GetDword(key, kWidth);
    const auto height = GetDword(key, kHeight);
    if (!width || !height || *width == 0 || *height == 0 || *width > MaxIconSize || *height > MaxIconSize) {
        return std::nullopt;
    }
    const std::size_t count = static_cast<std::size_t>(*width) * *height;
    IconImage icon{*width, *height, std::nullopt, {}};
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (QueryValue(key, kColour, type, data) == Error::Success) {
        // A wrong length drops the whole entry, and the loop below relies on this to read four
        // bytes at a time: 32x32 pixels need 4096.
        if (data.size() != count * 4) return std::nullopt;
        icon.colour.emplace();
        for (std::size_t at = 0; at < data.size(); at += 4) {
            // The alpha byte is widened before its shift, since 0xFF << 24 does not fit an int;
            // bytes 40 40 E0 FF give 0xFFE04040.
            icon.colour->push_back(static_cast<std::uint32_t>(data[at] | data[at + 1] << 8 | data[at + 2] << 16) |
                                   static_cast<std::uint32_t>(data[at + 3]) << 24);
        }
    }
    // The mask is required even beside a colour bitmap; a missing Colour merely makes the icon
    // monochrome.
    if (QueryValue(key, kMask, type, data) != Error::Success || data.size() != count) {
        return std::nullopt;
    }
    for (std::uint8_t bit : data) icon.mask.push_back(bit == 0 ? 0 : MaskBackground);
    return icon;
}

}  // namespace

IconImage DefaultIcon()
{
    // A sheet of paper with a folded top-right corner.
    return Paint([](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
        if (x < 6 || x > 25 || y < 2 || y > 29) return 0;
        if (x >= 19 && y <= 8) {
            // x is at least 19 and y at least 2 here, so the unsigned subtractions cannot wrap.
            // Pixel (25, 2) gives 6 > 0 and is transparent, (22, 5) gives 3 == 3 and lies on the
            // diagonal edge, and (20, 6) falls through to the grey back.
            if (x - 19 > y - 2) return 0;                        // the corner folded away
            if (x - 19 == y - 2 || x == 19 || y == 8) return 0xFF606060;
            return 0xFFC8C8C8;                                   // the back of the fold
        }
        if (x == 6 || x == 25 || y == 2 || y == 29) return 0xFF606060;
        // The grey text lines fall on rows 12, 16, 20, 24 and 28, from x 10 to 21.
        return (y > 10 && y % 4 == 0 && x > 9 && x < 22) ? 0xFFA0A0A0 : 0xFFFFFFFF;
    });
}

IconImage ExecutableIcon()
{
    // A program window: a blue title bar over a white client area.
    return Paint([](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
        if (x < 2 || x > 29 || y < 4 || y > 27) return 0;
        if (x == 2 || x == 29 || y == 4 || y == 27) return 0xFF1E3C78;
        // Rows 5 to 9 are the title bar, with a red 3x3 box at x 25 to 27, y 6 to 8.
        if (y < 10) return (x > 24 && x < 28 && y > 5 && y < 9) ? 0xFFE04040 : 0xFF3C78D8;
        return 0xFFF4F4F4;
    });
}

std::optional<IconImage> FileTypeIcon(std::wstring_view path)
{
    if (path.empty()) {
        SetLastError(Error::InvalidParameter);
        return std::nullopt;
    }
    const std::wstring extension = Paths::Extension(path);
    if (auto icon = TableIcon(extension)) {
        return icon;
    }
    for (std::wstring_view executable : ExecutableExtensions) {
        if (Text::EqualsNoCase(extension, executable)) return ExecutableIcon();
    }
    return DefaultIcon();
}

std::uint32_t SetFileTypeIcon(std::wstring_view extension, const IconImage& icon)
{
    const std::size_t count = static_cast<std::size_t>(icon.width) * icon.height;
    if (extension.empty() || icon.width == 0 || icon.height == 0 || icon.width > MaxIconSize ||
        icon.height > MaxIconSize || icon.mask.size() != count || (icon.colour && icon.colour->size() != count)) {
        return Error::InvalidParameter;
    }
    const std::wstring path = KeyOf(extension);
    // A monochrome icon writes no Colour, so one left from an earlier icon would be read back with
    // the new mask.
    DeleteTree(LocalMachine(), path);
    Key key;
    std::uint32_t status = CreateKey(LocalMachine(), path, Access::Write, key);
    if (status == Error::Success) status = SetValue(key, kWidth, ValueType::Dword, &icon.width, 4);
    if (status == Error::Success) status = SetValue(key, kHeight, ValueType::Dword, &icon.height, 4);
    if (status == Error::Success && icon.colour) {
        const auto bytes = PixelBytes(*icon.colour);
        status = SetValue(key, kColour, ValueType::Binary, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    // The mask goes in last: on a fresh key, an entry cut short by an error lacks it and TableIcon
    // turns it down. Nonzero values are stored as 1 and read back as 0x00FFFFFF.
    if (status == Error::Success) {
        std::vector<std::uint8_t> bits;
        for (std::uint32_t pixel : icon.mask) bits.push_back(pixel == 0 ? 0 : 1);
        status = SetValue(key, kMask, ValueType::Binary, bits.data(), static_cast<std::uint32_t>(bits.size()));
    }
    return status;
}

std::uint32_t RemoveFileTypeIcon(std::wstring_view extension)
{
    return DeleteTree(LocalMachine(), KeyOf(extension));
}

}  // namespace Morvane::Platform::Icons
