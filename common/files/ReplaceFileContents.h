#pragma once

// Rewrites a whole file so that readers see the old contents or the new, never a part:
// a temporary file in the same folder, flushed to disk, renamed over the destination.
//
//   if (!ReplaceFileContents(folder / "analytics.json", text)) { ... the old file is untouched ... }
//
// The file keeps the mode of the file it replaces (a new file: 0666 less the umask), or gets
// the given mode. Failures are logged with the file and the system's error text.

#include <filesystem>
#include <optional>
#include <string>

namespace Morvane::Dravik {

bool ReplaceFileContents(const std::filesystem::path& path, const std::string& bytes,
                         std::optional<unsigned> mode = std::nullopt);

}  // namespace Morvane::Dravik
