#pragma once

// Folders whose content the system acts on (the service manager's state, the run folder): they
// follow the trust rule of platform/fs/TrustedPath.h, and are created with mode 0755 whatever the
// umask.
//
//   if (PrepareOwnedFolder(MachineRoot() / "scm") != Error::Success) ...   // 5: not safe to use

#include "platform/fs/TrustedPath.h"

#include <cstdint>
#include <filesystem>

namespace Morvane::Platform::Fs {

// CheckTrustedPath of the folder: 0; 2 when it is missing; 5 when it or a folder along the way
// breaks the rule.
std::uint32_t CheckOwnedFolder(const std::filesystem::path& folder);

// Creates the folder with mode 0755 when it is missing (its parent must exist), then checks it
// as CheckOwnedFolder does. 0, 5, or the error of its creation.
std::uint32_t PrepareOwnedFolder(const std::filesystem::path& folder);

}  // namespace Morvane::Platform::Fs
