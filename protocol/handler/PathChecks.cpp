#include "protocol/handler/PathChecks.h"

#include "contracts/service/FixedDrive.h"

#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"

#include <algorithm>
#include <filesystem>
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

bool IsOnDataDrive(const std::wstring& folder)
{
    const auto volume = Platform::Fs::FindVolume(Platform::Paths::DriveLetter(folder));
    const auto native = Platform::Fs::ToNativePath(folder);
    if (!volume || !native) {
        return false;
    }
    // A drive that is the host's whole file system (Z: by default) is no data drive.
    if (volume->nativeRoot.lexically_normal() == "/") {
        return false;
    }
    static const char* const systemFolders[] = {"/bin", "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64",
                                                "/libx32", "/proc", "/root", "/run", "/sbin", "/sys", "/usr"};
    const std::filesystem::path path = native->lexically_normal();
    for (const char* folderName : systemFolders) {
        const std::filesystem::path system(folderName);
        const auto [end, unused] = std::mismatch(system.begin(), system.end(), path.begin(), path.end());
        if (end == system.end()) {
            return false;
        }
    }
    return true;
}

bool IsValidRecoveredFilesFolder(const std::wstring& folder, const Platform::Volumes::VolumeProbe& probe)
{
    return IsFixedDrive(folder, probe) && !HasDotElement(folder) && IsOnDataDrive(folder);
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
