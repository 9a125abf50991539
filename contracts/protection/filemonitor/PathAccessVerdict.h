#pragma once

// The answer of the self-defense file-access check (FileMonitorInterface::CheckPathAccess and
// the handler behind it): 0 lets the open proceed, 2 and 3 restrict it when the open can be
// restricted, 1 and every other value refuse it. Kept as a number because the driver callback
// passes every value on.

#include <cstdint>

namespace Morvane::Dravik::Tervalis {

enum class PathAccessVerdict : std::uint32_t {
    Allow = 0,
    Deny = 1,
    RestrictWrite = 2,
    RestrictReadWrite = 3,
};

}  // namespace Morvane::Dravik::Tervalis
