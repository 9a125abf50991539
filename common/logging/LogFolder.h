#pragma once

// Start-time clean-up of a log folder, run before the file sink exists.

#include <cstdint>
#include <filesystem>
#include <regex>
#include <vector>

namespace Morvane::Dravik::Logging {

// Deletes the entries of the folder whose names match the pattern as a whole and that are
// symbolic links (the links, not their targets). Returns the deleted entries' paths; a link
// that cannot be deleted is still listed. Nothing happens when the folder is missing or not a
// folder. Throws std::filesystem::filesystem_error when the folder cannot be listed.
std::vector<std::filesystem::path> RemoveLinkedLogFiles(const std::wregex& pattern, const std::filesystem::path& folder);

// Of the regular files whose names match the pattern, deletes the oldest (by last write time,
// then by path) so that at most keep - 1 remain, leaving room for the file about to be opened.
// Deletion failures are ignored. Throws std::filesystem::filesystem_error when the folder
// cannot be listed.
void PruneOldLogs(const std::wregex& pattern, const std::filesystem::path& folder, std::uint8_t keep);

}  // namespace Morvane::Dravik::Logging
