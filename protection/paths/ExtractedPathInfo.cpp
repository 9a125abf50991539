/*
 * Gives extracted paths and their access kinds a log form, such as [C:\Data, write access], with
 * the path escaped as UTF-8.
 */
#include "contracts/protection/paths/ExtractedPathInfo.h"

#include "common/windows/QuotedUtf8.h"

namespace Morvane::Dravik::Tervalis {

const char* PathAccessKindText(PathAccessKind access)
{
    switch (access) {
    case PathAccessKind::Write:
        return "write access";
    case PathAccessKind::ReadWrite:
        return "read write access";
    }
    // Reached only by a value outside the two enumerators handled above.
    return "unknown access";
}

std::ostream& operator<<(std::ostream& stream, PathAccessKind access)
{
    return stream << PathAccessKindText(access);
}

std::ostream& operator<<(std::ostream& stream, const ExtractedPathInfo& info)
{
    return stream << "[" << Common::Windows::EscapedUtf8(info.Path) << ", " << info.Access << "]";
}

}  // namespace Morvane::Dravik::Tervalis
