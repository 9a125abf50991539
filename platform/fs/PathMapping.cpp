/*
 * Translates between drive-letter, device and native paths by splitting a path into a volume and
 * the names below its root, then joining those names under another prefix. Parse splits the
 * Windows and device forms; MapNames builds native paths and consults the disk for letter case,
 * while JoinNames builds Windows and device paths from text alone. ToWindowsPath goes the other
 * way and searches for the volume root that contains the native path. When no volume fits, the
 * conversions give nothing rather than a partial path.
 */
#include "platform/fs/PathMapping.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace Morvane::Platform::Fs {

namespace {

// When Parse returns one of these, volume is set, so callers dereference it without a test.
struct ParsedPath {
    std::optional<Volume> volume;
    std::vector<std::wstring> names;  // below the drive's root, "." and ".." resolved
};

// "\a\..\b\" gives just "b": empty pieces from leading, doubled or trailing separators are
// dropped, and ".." removes the name before it.
std::vector<std::wstring> ResolveNames(std::wstring_view rest)
{
    std::vector<std::wstring> names;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !Paths::IsSeparator(rest[end])) {
            ++end;
        }
        const std::wstring_view name = rest.substr(start, end - start);
        if (name == L"..") {
            // With no name left to remove, ".." is ignored, so "\..\..\x" stays at "x" below the
            // root.
            if (!names.empty()) {
                names.pop_back();
            }
        } else if (!name.empty() && name != L".") {
            names.emplace_back(name);
        }
        start = end + 1;
    }
    return names;
}

std::optional<ParsedPath> Parse(std::wstring_view windowsPath)
{
    const std::wstring_view root = Paths::RootName(windowsPath);
    ParsedPath parsed;
    if (const wchar_t letter = Paths::DriveLetter(windowsPath); letter != 0) {
        parsed.volume = FindVolume(letter);
    } else if (Text::StartsWithNoCase(root, L"\\Device\\")) {
        parsed.volume = FindVolumeByDevice(root);
    } else {
        return std::nullopt;
    }
    if (!parsed.volume) {
        return std::nullopt;
    }
    // The root is cut off by its length, which leaves the names with their leading separator.
    parsed.names = ResolveNames(windowsPath.substr(root.size()));
    return parsed;
}

// The entry of folder whose name equals name case-insensitively, if any.
std::optional<std::string> FindNameIgnoringCase(const std::filesystem::path& folder, const std::wstring& name)
{
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return std::nullopt;
    }
    // The first match in directory order wins when several entries differ only in case.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            return std::nullopt;
        }
        const std::string candidate = it->path().filename().string();
        if (Text::EqualsNoCase(Text::Utf8ToWide(candidate), name)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// No names means the root itself, which must come out as "C:\" and not as "C:".
std::wstring JoinNames(const std::vector<std::wstring>& names)
{
    std::wstring out;
    for (const auto& name : names) {
        out += L'\\';
        out += name;
    }
    return out.empty() ? L"\\" : out;
}

}  // namespace

namespace {

// Follows the names down from the volume's root, one folder at a time, because each lookup needs
// the parent's real spelling. If only "Data" exists, "data\New\x" becomes "Data/New/x".
std::filesystem::path MapNames(const Volume& volume, const std::vector<std::wstring>& names)
{
    std::filesystem::path native = volume.nativeRoot;
    bool searching = true;
    for (const auto& name : names) {
        const std::string exact = Text::WideToUtf8(name);
        std::error_code error;
        // The exact spelling is tried first, which avoids a folder scan and prefers it over an
        // entry in another case. symlink_status counts a dangling link as existing.
        if (searching && !std::filesystem::exists(std::filesystem::symlink_status(native / exact, error))) {
            if (auto found = FindNameIgnoringCase(native, name)) {
                native /= *found;
                continue;
            }
            searching = false;  // nothing below a missing name exists
        }
        native /= exact;
    }
    return native;
}

}  // namespace

std::optional<std::filesystem::path> ToNativePath(std::wstring_view windowsPath)
{
    auto parsed = Parse(windowsPath);
    if (!parsed) {
        return std::nullopt;
    }
    return MapNames(*parsed->volume, parsed->names);
}

std::optional<std::filesystem::path> ToNativePath(const Volume& volume, std::wstring_view windowsPath)
{
    const wchar_t letter = Paths::DriveLetter(windowsPath);
    // Device paths have no letter and are refused here, unlike in the other overload.
    if (letter == 0 || Text::ToUpper(letter) != Text::ToUpper(volume.letter)) {
        return std::nullopt;
    }
    return MapNames(volume, ResolveNames(windowsPath.substr(Paths::RootName(windowsPath).size())));
}

std::optional<std::wstring> ToWindowsPath(const std::filesystem::path& nativePath)
{
    if (!nativePath.is_absolute()) {
        return std::nullopt;
    }
    const std::filesystem::path normal = nativePath.lexically_normal();
    std::vector<Volume> volumes = Volumes();
    // Deepest root first, since roots can nest: /m/drives/C (four elements) must be tried before /
    // (one element), which contains every absolute path and would claim the files of C as its own.
    std::sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) {
        return std::distance(a.nativeRoot.begin(), a.nativeRoot.end()) > std::distance(b.nativeRoot.begin(), b.nativeRoot.end());
    });
    for (const auto& volume : volumes) {
        const std::filesystem::path relative = normal.lexically_relative(volume.nativeRoot);
        // A path outside the volume's root needs ".." to be reached, as in "../../../usr" from
        // /m/drives/C. The root itself gives ".", which adds no name below.
        if (relative.empty() || *relative.begin() == "..") {
            continue;
        }
        std::vector<std::wstring> names;
        for (const auto& part : relative) {
            const std::string text = part.string();
            if (text == "." || text.empty()) {
                continue;
            }
            if (text.find('\\') != std::string::npos) {
                return std::nullopt;  // a native name that no Windows path can hold
            }
            names.push_back(Text::Utf8ToWide(text));
        }
        return std::wstring(1, volume.letter) + L":" + JoinNames(names);
    }
    return std::nullopt;
}

std::optional<std::wstring> ToDevicePath(std::wstring_view windowsPath)
{
    auto parsed = Parse(windowsPath);
    if (!parsed || parsed->volume->device.empty()) {
        return std::nullopt;
    }
    return parsed->volume->device + JoinNames(parsed->names);
}

// Parse also accepts drive-letter paths, so the device prefix has to be tested before it is
// called.
std::optional<std::wstring> FromDevicePath(std::wstring_view devicePath)
{
    if (!Text::StartsWithNoCase(Paths::RootName(devicePath), L"\\Device\\")) {
        return std::nullopt;
    }
    auto parsed = Parse(devicePath);
    if (!parsed) {
        return std::nullopt;
    }
    return std::wstring(1, parsed->volume->letter) + L":" + JoinNames(parsed->names);
}

std::uint32_t SetCurrentDirectory(std::wstring_view windowsPath)
{
    // The mapping finds the folder's spelling on disk, so chdir succeeds even when the caller's
    // letter case differs.
    const auto native = ToNativePath(windowsPath);
    if (!native) {
        SetLastError(Error::PathNotFound);
        return Error::PathNotFound;
    }
    if (::chdir(native->c_str()) != 0) {
        return SetLastErrorFromErrno(errno);
    }
    return Error::Success;
}

}  // namespace Morvane::Platform::Fs
