#pragma once

#include "common/testing/TempDir.h"

#include <filesystem>
#include <optional>
#include <string>

namespace Morvane::Testing {

// Points $MORVANE_ROOT at a fresh temporary machine root for the life of the object and
// restores the previous value afterwards; the root's freezer group goes with it when empty.
class ScopedMachineRoot {
public:
    ScopedMachineRoot();
    ~ScopedMachineRoot();
    ScopedMachineRoot(const ScopedMachineRoot&) = delete;
    ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

    const std::filesystem::path& Path() const { return dir_.Path(); }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

}  // namespace Morvane::Testing
