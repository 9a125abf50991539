#pragma once

// Moves a file that cannot be used out of the way, so that a fresh one can take its name and
// the old contents stay for a person to look at.
//
//   SetAsideFile(folder / "analytics.json")
//       -> folder / "analytics.json.unreadable-20261213T201500Z"   (a "-2", "-3"... suffix if taken)

#include <filesystem>
#include <system_error>

namespace Morvane::Dravik {

struct SetAsideResult {
    std::filesystem::path keptAs;  // the new name, or the one that was tried
    std::error_code error;         // set when the file could not be renamed
};

// Never replaces a file of the new name.
SetAsideResult SetAsideFile(const std::filesystem::path& file);

}  // namespace Morvane::Dravik
