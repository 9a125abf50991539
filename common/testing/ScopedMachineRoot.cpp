#include "common/testing/ScopedMachineRoot.h"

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
    if (previous_) {
        ::setenv("MORVANE_ROOT", previous_->c_str(), 1);
    } else {
        ::unsetenv("MORVANE_ROOT");
    }
}

}  // namespace Morvane::Testing
