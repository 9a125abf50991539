#pragma once

// Turns the shell icon of a file into PNG bytes (restoration/icons/IconExtractor.h).

#include "contracts/restoration/icons/PngIcon.h"

#include <boost/optional/optional.hpp>

#include <string>

namespace Morvane::Dravik::Tervalis {

class IconExtractorInterface {
public:
    virtual ~IconExtractorInterface() = default;

    // The icon of the file's type; nothing on any failure (logged). Any thread.
    virtual boost::optional<PngIcon> ExtractIconPng(const std::wstring& path) = 0;
};

}  // namespace Morvane::Dravik::Tervalis
