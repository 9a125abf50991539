#pragma once

// The icon of a file's type as PNG bytes, chosen by the file's name without opening it, so a
// path that does not exist still gets its type's icon:
//
//   IconExtractor extractor;
//   boost::optional<PngIcon> icon = extractor.ExtractIconPng(L"C:\\Tools\\app.exe");   // 32x32
//
// Colour pixels that carry alpha keep it; an icon whose alpha bytes are all 0 is opaque where
// its mask is 0 and transparent elsewhere; a monochrome icon (no colour bitmap) gives nothing
// after "Failed to extract icon. Failed to get bitmap: " and "Failed to extract HICON from ".
// Success logs "Extracted icon from file " + quoted path + ": " + width + "x" + height +
// " size: " + the number of PNG bytes returned.
//
// Stand-in: the icons come from platform/icons (FileTypeIcon.h) and are encoded by its PNG
// writer. GDI+ has no counterpart here: there is nothing to start, so the constructor neither
// logs nor throws, and the steps that only GDI+ has (encoder list, memory stream) cannot fail.
// No state; any thread, several at once.

#include "contracts/restoration/icons/IconExtractorInterface.h"

namespace Morvane::Dravik::Tervalis::Windows {

class IconExtractor : public IconExtractorInterface {
public:
    boost::optional<PngIcon> ExtractIconPng(const std::wstring& path) override;
};

}  // namespace Morvane::Dravik::Tervalis::Windows
