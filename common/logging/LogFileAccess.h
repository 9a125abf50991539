#pragma once

// How the log writer and the log collector reach the file system: folders are made for the
// owner only, and log files are never opened through a symbolic link, so that a link planted
// under a log file's name cannot redirect what the service writes.

#include <filesystem>

namespace Morvane::Dravik::Logging {

// Creates the folder and its missing parents with mode 0700. Throws
// std::filesystem::filesystem_error when a folder cannot be made.
void CreateFoldersForOwner(const std::filesystem::path& folder);

// Opens the file for writing, created (mode 0600) or truncated. Returns the descriptor or -1.
int OpenLogFileForWriting(const std::filesystem::path& file) noexcept;

// Opens the file for reading. Returns the descriptor or -1.
int OpenLogFileForReading(const std::filesystem::path& file) noexcept;

}  // namespace Morvane::Dravik::Logging
