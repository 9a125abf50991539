#pragma once

// The enumerations of extended paths, numbered in the alphabetical order of their texts.
// A value outside a table is written as "unknown", which no reader accepts; the writers of
// this layer refuse it.

#include <array>
#include <span>

#include "config/xml/ValueCodecs.h"

namespace Morvane::Dravik::Tervalis::Cfg {

// The access that protection of a path covers; a path without one is protected against WRITE.
enum class FileAccessMask : int { READ_WRITE = 0, WRITE = 1 };

inline constexpr std::array<EnumText<FileAccessMask>, 2> FileAccessMaskTexts{{
    {FileAccessMask::READ_WRITE, "READ_WRITE"},
    {FileAccessMask::WRITE, "WRITE"},
}};
constexpr std::span<const EnumText<FileAccessMask>> EnumTexts(FileAccessMask) { return FileAccessMaskTexts; }

// A system folder named by the settings.
enum class PredefinedLocation : int { LOCAL_APPDATA = 0, PROGRAM_FILES = 1, PROGRAM_FILESX86 = 2, WINDOWS = 3 };

inline constexpr std::array<EnumText<PredefinedLocation>, 4> PredefinedLocationTexts{{
    {PredefinedLocation::LOCAL_APPDATA, "LOCAL_APPDATA"},
    {PredefinedLocation::PROGRAM_FILES, "PROGRAM_FILES"},
    {PredefinedLocation::PROGRAM_FILESX86, "PROGRAM_FILESX86"},
    {PredefinedLocation::WINDOWS, "WINDOWS"},
}};
constexpr std::span<const EnumText<PredefinedLocation>> EnumTexts(PredefinedLocation)
{
    return PredefinedLocationTexts;
}

}  // namespace Morvane::Dravik::Tervalis::Cfg
