/*
 * Takes the root folder from the environment, treating an empty variable like a missing one.
 */
#include "platform/MachineRoot.h"

#include <cstdlib>

namespace Morvane::Platform {

std::filesystem::path MachineRoot()
{
    const char* root = std::getenv("MORVANE_ROOT");
    if (root != nullptr && *root != '\0') {
        return root;
    }
    return "/var/lib/morvane";
}

}  // namespace Morvane::Platform
