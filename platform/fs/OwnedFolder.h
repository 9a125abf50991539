#pragma once

// The rule for files and folders whose content the system acts on (the registry store, the
// service manager's state, the run folder, code to load): they belong to root or to the user of
// this process, and neither their group nor others may write them. Folders of that kind are
// created with mode 0755 whatever the umask.
//
//   if (PrepareOwnedFolder(MachineRoot() / "scm") != Error::Success) ...   // 5: not safe to use
//
// The checks look at the object itself, never through a link: a link is refused.

#include <cstdint>
#include <filesystem>

#include <sys/stat.h>

namespace Morvane::Platform::Fs {

// Owner root or this process's user, and no write bit for group or others.
bool IsOwnedAndClosed(const struct stat& info) noexcept;

// 0 when the folder is a real folder (not a link) that IsOwnedAndClosed; 2 (or the error of
// lstat) when it is missing; 5 otherwise.
std::uint32_t CheckOwnedFolder(const std::filesystem::path& folder);

// Creates the folder with mode 0755 when it is missing (its parent must exist), then checks it
// as CheckOwnedFolder does. 0, 5, or the error of its creation.
std::uint32_t PrepareOwnedFolder(const std::filesystem::path& folder);

}  // namespace Morvane::Platform::Fs
