/*
 * Defines the function through which DescriptorTraits closes its file descriptors.
 */
#include "kernel/win/framework/usermode/HandleTraits.h"

#include <unistd.h>

namespace Morvane::Kernel::UserMode {

void CloseDescriptor(int descriptor) noexcept
{
    ::close(descriptor);
}

}  // namespace Morvane::Kernel::UserMode
