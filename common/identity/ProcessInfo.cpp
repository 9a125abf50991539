#include "common/identity/ProcessInfo.h"

#include "common/process/PendingPlatformUses.h"

#include <string_view>

namespace Morvane::Dravik::Tervalis {

namespace {

// A path with '/' read as '\' and every run of separators after the first character read as
// one, so that paths equal element by element compare equal.
std::wstring ElementForm(std::wstring_view path)
{
    std::wstring out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const wchar_t c = path[i] == L'/' ? L'\\' : path[i];
        if (c == L'\\' && i > 1 && out.back() == L'\\') {
            continue;
        }
        out.push_back(c);
    }
    return out;
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    return a == b || ElementForm(a) == ElementForm(b);
}

}  // namespace

bool operator==(const ProcessInfo& a, const ProcessInfo& b)
{
    return a.internalId == b.internalId && a.systemWideId == b.systemWideId && a.parentInternalId == b.parentInternalId &&
           a.parentSystemWideId == b.parentSystemWideId && SamePath(a.imagePath, b.imagePath) &&
           a.imageHash == b.imageHash && a.running == b.running;
}

std::ostream& operator<<(std::ostream& stream, const ProcessInfo& info)
{
    stream << "[" << std::dec << info.internalId << ", " << info.systemWideId << ", "
           << Common::Pending::QuotedForLog(info.imagePath) << "]";
    return stream;
}

}  // namespace Morvane::Dravik::Tervalis
