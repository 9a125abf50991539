#pragma once

#include <filesystem>

namespace Morvane::Platform {

// The folder that holds all emulated machine state: $MORVANE_ROOT, or /var/lib/morvane.
// Read from the environment on every call, so a test can point it at a folder of its own.
std::filesystem::path MachineRoot();

}  // namespace Morvane::Platform
