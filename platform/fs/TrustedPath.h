#pragma once

// The one rule for a file or folder that the system reads code, state or commands from (the
// registry store's hives, the library that is about to be loaded, the run folder of the machine's
// sockets, the service manager's folders): it belongs to root or to the user of this process, is
// writable by no one else, and is not a symbolic link.
//
//   std::string problem;
//   if (Fs::CheckTrustedPath("/var/lib/morvane/registry/HKEY_LOCAL_MACHINE.hive", Fs::TrustedKind::File,
//                            &problem) == Error::AccessDenied) {
//       // problem: "/var/lib/morvane/registry/HKEY_LOCAL_MACHINE.hive is writable by others (mode 0646)"
//   }
//
// The path is walked from "/" one name at a time through open descriptors, so what is checked is
// what was opened, and every folder along the way is checked too:
//   - the object itself: the right kind (regular file or folder), not a link, owner root or this
//     process's user, no write bit for group or others;
//   - the folder that holds it: the same, without exception (others could plant names beside it);
//   - every folder further up: the same, or a folder of root's with the sticky bit (such as /tmp,
//     where others may add names but cannot replace ours);
//   - no folder along the way is reached through a symbolic link.
// Results: 0; 2 when the object or a folder along the way is missing; 5 when the rule is broken,
// with the problem naming the path and what is wrong (the link, the owner, the mode, or the same
// of a folder along the way); the Win32 form of any other error of the walk.

#include "platform/fs/FileDescriptor.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace Morvane::Platform::Fs {

enum class TrustedKind { File, Folder };

// Owner root or this process's user, and no write bit for group or others. Checks one object
// whose status the caller has already taken through its own descriptor.
bool IsOwnedAndClosed(const struct stat& info) noexcept;

// Checks the path as the rule above says. problem, when given, receives the sentence naming the
// path and the fault on 5, and is cleared otherwise.
std::uint32_t CheckTrustedPath(const std::filesystem::path& path, TrustedKind kind, std::string* problem = nullptr);

// The same check, and on 0 hands over a descriptor (O_PATH) of the object that was checked: a
// caller that goes on through it (for instance through /proc/self/fd/N) acts on that very object,
// whatever happens to the path in between.
std::uint32_t OpenTrustedPath(const std::filesystem::path& path, TrustedKind kind, FileDescriptor& opened,
                              std::string* problem = nullptr);

}  // namespace Morvane::Platform::Fs
