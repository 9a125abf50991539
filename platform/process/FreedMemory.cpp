/*
 * Hands free heap pages back to the system through glibc's malloc_trim.
 */
#include "platform/process/FreedMemory.h"

#include <malloc.h>

namespace Morvane::Platform {

void ReturnFreedMemory() noexcept
{
    malloc_trim(0);
}

}  // namespace Morvane::Platform
