#pragma once

// The icon of a file type, chosen by the extension of the name without opening the file, in the
// large size (32x32). This is what the shell's file information call gives for a name with
// normal attributes, with the icon's colour and mask bitmaps read out as 32-bit pixels.
//
//   std::optional<IconImage> icon = FileTypeIcon(L"C:\\Tools\\app.exe");   // the executable icon
//   FileTypeIcon(L"Z:\\no\\such\\file.txt");                              // the default icon
//
// Stand-in: Windows looks the type's icon up in the shell's associations; here two icons are
// built in, the default one and one for executables (".exe", ".com", ".scr", ".bat", ".cmd"),
// and a table in the registry layer replaces them per extension (tests and operators):
//
//   HKLM\SOFTWARE\Morvane\Platform\Icons\<extension with its dot, e.g. ".txt">
//       "Width", "Height"  REG_DWORD   pixels (1 to 256 each)
//       "Colour"           REG_BINARY  width x height pixels, 4 bytes each, little-endian 0xAARRGGBB,
//                                      top row first; absent for a monochrome icon
//       "Mask"             REG_BINARY  one byte per pixel: 0 where the icon is drawn, else 1
//
// A name without extension has the default icon; an empty name gives nothing with last error 87.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Icons {

inline constexpr std::wstring_view IconTableKey = L"SOFTWARE\\Morvane\\Platform\\Icons";
inline constexpr std::uint32_t LargeIconSize = 32;

struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 0xAARRGGBB per pixel, top row first; nothing for a monochrome icon (no colour bitmap).
    std::optional<std::vector<std::uint32_t>> colour;
    // Per pixel as a 32-bit read of the mask gives it: 0 where the icon is drawn, 0x00FFFFFF
    // where the background shows.
    std::vector<std::uint32_t> mask;

    bool operator==(const IconImage&) const = default;
};

// The built-in icons.
IconImage DefaultIcon();
IconImage ExecutableIcon();

// The icon for the file type of the path (see above).
std::optional<IconImage> FileTypeIcon(std::wstring_view path);

// Replaces the icon of an extension (".txt", any letter case). 0 or a Win32 error; 87 when the
// sizes and the pixel counts do not agree.
std::uint32_t SetFileTypeIcon(std::wstring_view extension, const IconImage& icon);
std::uint32_t RemoveFileTypeIcon(std::wstring_view extension);

}  // namespace Morvane::Platform::Icons
