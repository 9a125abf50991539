#pragma once

// Flushes a folder's entries to the disk, so that a rename, link or removal in it survives a
// machine crash (the files' own contents are flushed apart).
//
//   ::rename(temporary.c_str(), file.c_str());
//   SyncFolder(file.parent_path());     // false, with errno set, when the folder cannot be flushed

#include <filesystem>

namespace Morvane::Platform::Fs {

bool SyncFolder(const std::filesystem::path& folder);

}  // namespace Morvane::Platform::Fs
