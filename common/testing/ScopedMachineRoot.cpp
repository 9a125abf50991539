#include "common/testing/ScopedMachineRoot.h"

#include "platform/process/ProcessFreezer.h"

#include <cstdlib>

namespace Morvane::Testing {

ScopedMachineRoot::ScopedMachineRoot()
{
    if (const char* value = std::getenv("MORVANE_ROOT")) {
        previous_ = value;
    }
    ::setenv("MORVANE_ROOT", dir_.Path().c_str(), 1);
}

ScopedMachineRoot::~ScopedMachineRoot()
{
    // The freezer's group of this root, which a held process that was collected only after the
    // last look of its holder leaves behind: no later run names this root again.
    Platform::Freezer::RemoveEmptyGroups();
    if (previous_) {
        ::setenv("MORVANE_ROOT", previous_->c_str(), 1);
    } else {
        ::unsetenv("MORVANE_ROOT");
    }
}

}  // namespace Morvane::Testing
