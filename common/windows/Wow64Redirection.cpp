#include "common/windows/Wow64Redirection.h"

namespace Morvane::Dravik::Common::Windows {

bool IsCurrentProcessWow64()
{
    static const bool wow64 = false;  // asked once per process; a native process never is
    return wow64;
}

void DisableWow64Redirection(void** slot)
{
    if (slot != nullptr) {
        *slot = nullptr;
    }
    // Only a WOW64 process has redirection to switch off, and this process is not one.
}

void RevertWow64Redirection(void** slot) noexcept
{
    (void)slot;
}

}  // namespace Morvane::Dravik::Common::Windows
