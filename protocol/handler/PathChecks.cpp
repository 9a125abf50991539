#include "protocol/handler/PathChecks.h"

#include "service/windows/FixedDrive.h"

#include "platform/paths/WindowsPath.h"

#include <regex>

namespace Morvane::Dravik::Tervalis::Protocol {

bool IsInvalidPath(const std::wstring& path)
{
    if (Platform::Paths::DriveLetter(path) == 0) {
        return true;
    }
    if (path.size() <= 2) {
        return false;
    }
    static const std::wregex forbidden{LR"(([<>:"/|?*]))"};
    return std::regex_search(path.begin() + 2, path.end(), forbidden);
}

bool HasDotElement(const std::wstring& path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !Platform::Paths::IsSeparator(path[end])) {
            ++end;
        }
        const std::wstring_view element = std::wstring_view(path).substr(start, end - start);
        if (element == L"." || element == L"..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool IsValidRecoveredFilesFolder(const std::wstring& folder, const Platform::Volumes::VolumeProbe& probe)
{
    return IsFixedDrive(folder, probe) && !HasDotElement(folder);
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
