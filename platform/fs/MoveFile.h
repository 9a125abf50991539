#pragma once

// Moving a file to a new name that must not exist yet, also to another file system.
//
//   std::uint32_t status = MoveFile(image, quarantine / "a.exe");   // 0; 183 when the name is taken
//
// Within one file system the file is renamed. Across file systems (as MOVEFILE_COPY_ALLOWED
// does) it is copied with its permission bits into a temporary file beside the destination,
// synced, linked under the destination name, the folder synced, and only then the source
// removed; when the source cannot be removed the copy is removed again and the move fails. An
// existing destination is never replaced. Only regular files are copied across file systems.
// Native paths; failures give a Win32 status and set the last error.

#include <cstdint>
#include <filesystem>

namespace Morvane::Platform::Fs {

std::uint32_t MoveFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace Morvane::Platform::Fs
