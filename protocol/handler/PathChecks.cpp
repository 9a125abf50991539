/*
 * Decides whether a path may go on a user list and whether a folder may receive recovered files.
 * The list check looks at the text alone. The folder check combines text tests with the drive
 * kind, the mapping to a native path and a comparison with the service's own folders, and all of
 * them must pass. Where a folder has no volume or native mapping, the data-drive test refuses it.
 */
#include "protocol/handler/PathChecks.h"

#include "contracts/service/FixedDrive.h"

#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/CaseFolding.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

namespace Morvane::Dravik::Tervalis::Protocol {

bool IsInvalidPath(const std::wstring& path)
{
    if (Platform::Paths::DriveLetter(path) == 0) {
        return true;
    }
    // Besides accepting a bare drive, this keeps the begin() + 2 below inside the string.
    if (path.size() <= 2) {
        return false;
    }
    static const std::wregex forbidden{LR"(([<>:"/|?*]))"};
    // The search starts after the drive so that its own colon does not match: C:\a.exe passes,
    // while C:\a:b is refused for the second colon. The expression is built once, on first use.
    return std::regex_search(path.begin() + 2, path.end(), forbidden);
}

bool HasDotElement(const std::wstring& path)
{
    std::size_t start = 0;
    // The bound is inclusive so that the empty element after a trailing separator is still a valid
    // substr position. D:\a\.. yields D:, a and .., and the last one returns true. After the final
    // element start is size + 1, which ends the loop.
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
        // Compares whole elements, not characters: /etc/x uses up all of /etc and is refused,
        // while /etcetera differs in its second element and is not. Passing both ends keeps a path
        // shorter than the system folder in range.
        const auto [end, unused] = std::mismatch(system.begin(), system.end(), path.begin(), path.end());
        if (end == system.end()) {
            return false;
        }
    }
    return true;
}

bool HasControlCharacter(const std::wstring& text)
{
    // Walks the full length of the string, so an embedded null character is found instead of
    // ending the test.
    return std::any_of(text.begin(), text.end(),
                       [](wchar_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

namespace {

// An empty prefix never matches. Without that rule, an own folder that has no native mapping, and
// so no elements, would seem to contain every folder.
template <class Element, class Equal>
bool StartsWith(const std::vector<Element>& path, const std::vector<Element>& prefix, Equal equal)
{
    return !prefix.empty() && prefix.size() <= path.size() &&
           std::equal(prefix.begin(), prefix.end(), path.begin(), equal);
}

// Drops separators, empty elements and ".", so a trailing backslash makes no difference to the
// comparison. An element ".." is kept as it stands and not resolved.
std::vector<std::wstring> WindowsElements(const std::wstring& path)
{
    std::vector<std::wstring> named;
    for (std::wstring& element : Platform::Paths::PathElements(path)) {
        if (!element.empty() && element != L"." && element != L"\\" && element != L"/") {
            named.push_back(std::move(element));
        }
    }
    return named;
}

// Normalizing works on the text and leaves an empty last element for a trailing slash, which is
// dropped: /srv/data/ and /srv/data give the same elements.
std::vector<std::filesystem::path> NativeElements(const std::wstring& path)
{
    const auto native = Platform::Fs::ToNativePath(path);
    if (!native) {
        return {};
    }
    std::vector<std::filesystem::path> named;
    for (const std::filesystem::path& element : native->lexically_normal()) {
        if (!element.empty() && element != ".") {
            named.push_back(element);
        }
    }
    return named;
}

}  // namespace

bool IsWithinAny(const std::wstring& folder, const std::vector<std::wstring>& folders)
{
    const std::vector<std::wstring> windows = WindowsElements(folder);
    const std::vector<std::filesystem::path> native = NativeElements(folder);
    const auto noCase = [](const std::wstring& a, const std::wstring& b) { return Platform::Text::EqualsNoCase(a, b); };
    // Either comparison is enough. The Windows one ignores case, so c:\data\logs lies within
    // C:\Data but C:\Database does not. The native one is exact in case and catches a second drive
    // name for the same directory.
    return std::any_of(folders.begin(), folders.end(), [&](const std::wstring& own) {
        return StartsWith(windows, WindowsElements(own), noCase) ||
               StartsWith(native, NativeElements(own), std::equal_to<>());
    });
}

bool IsValidRecoveredFilesFolder(const std::wstring& folder, const Platform::Volumes::VolumeProbe& probe,
                                 const std::vector<std::wstring>& serviceFolders)
{
    // The cheap text test runs first and a failure skips the rest. The dot test matters to the
    // last comparison, which does not resolve ".." in Windows paths. With no service folders
    // given, that comparison refuses nothing.
    return !HasControlCharacter(folder) && IsFixedDrive(folder, probe) && !HasDotElement(folder) &&
           IsOnDataDrive(folder) && !IsWithinAny(folder, serviceFolders);
}

bool IsValidRecoveredFilesFolder(const std::wstring& folder, const RecoveredFolderRules& rules)
{
    // A new probe is built from the configured sources for each call.
    return IsValidRecoveredFilesFolder(folder, Platform::Volumes::VolumeProbe(rules.volumeSources),
                                       rules.serviceFolders);
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
