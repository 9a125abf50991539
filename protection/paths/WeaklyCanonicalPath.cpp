/*
 * Resolves a path in two layers: its names are first normalised as text, then the longest prefix
 * found on disk is replaced by its canonical form. WeaklyCanonicalPath splits off the root, lets
 * NormalNames settle the dots, probes ever shorter prefixes with Exists, and joins the names left
 * over to what CanonicalWindowsPath returns. No state is kept, so the answer for a drive path
 * depends on the file system at the time of the call.
 */
#include "protection/paths/WeaklyCanonicalPath.h"

#include "platform/fs/PathMapping.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

namespace Paths = Platform::Paths;
namespace fs = std::filesystem;

// The names after the root, with "." and ".." resolved; ".." never climbs above a root, and
// stays at the start of a relative path.
std::vector<std::wstring> NormalNames(std::wstring_view rest, bool rooted)
{
    std::vector<std::wstring> names;
    std::size_t start = 0;
    // The bound is inclusive: an empty rest, or one ending in a separator, yields a last empty
    // name, which is skipped. For \a\..\b the list goes [a], [], [b].
    while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find(Paths::Separator, start), rest.size());
        const std::wstring name(rest.substr(start, end - start));
        start = end + 1;
        if (name.empty() || name == L".") {
            continue;
        }
        if (name == L"..") {
            // Only a real name can be taken back: the relative ..\..\a keeps both dots, while the
            // rooted \..\a drops them and leaves a.
            if (!names.empty() && names.back() != L"..") {
                names.pop_back();
            } else if (!rooted) {
                names.push_back(name);
            }
            continue;
        }
        names.push_back(name);
    }
    return names;
}

std::wstring Join(std::wstring path, const std::vector<std::wstring>& names, std::size_t from, std::size_t to)
{
    for (std::size_t index = from; index < to; ++index) {
        if (!path.empty() && path.back() != Paths::Separator) {
            path += Paths::Separator;
        }
        path += names[index];
    }
    return path;
}

bool Exists(const fs::path& native)
{
    std::error_code error;
    const fs::file_status status = fs::status(native, error);
    // These two errors only mean that this prefix is absent, so the caller tries a shorter one;
    // another error stops the whole resolution.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        throw fs::filesystem_error("Cannot resolve path", native, error);
    }
    return fs::exists(status);
}

// The canonical form of an existing Windows path, in Windows form: below the drive's own root
// when it stays on the drive (so that links in the machine root's own folders do not move it to
// another drive), else as the volume table maps it.
std::optional<std::wstring> CanonicalWindowsPath(const std::wstring& driveRoot, const fs::path& native)
{
    const fs::path canonical = fs::canonical(native);
    if (const auto driveNative = Platform::Fs::ToNativePath(driveRoot); driveNative && Exists(*driveNative)) {
        const fs::path relative = canonical.lexically_relative(fs::canonical(*driveNative));
        // A first part of ".." means the links led outside the drive's folder, and an empty result
        // means there is no relative form.
        if (!relative.empty() && *relative.begin() != "..") {
            const std::wstring below = Platform::Text::Utf8ToWide(relative.string());
            return below == L"." ? driveRoot : Paths::JoinPath(driveRoot, Paths::MakePreferred(below));
        }
    }
    return Platform::Fs::ToWindowsPath(canonical);
}

}  // namespace

std::wstring WeaklyCanonicalPath(std::wstring_view path)
{
    const std::wstring preferred = Paths::MakePreferred(path);
    const std::wstring root(Paths::RootName(preferred));
    const std::wstring_view rest = std::wstring_view(preferred).substr(root.size());
    const bool rooted = !rest.empty() && rest.front() == Paths::Separator;
    const std::vector<std::wstring> names = NormalNames(rest, rooted || !root.empty());
    const std::wstring driveRoot = root + (rooted ? L"\\" : L"");

    if (!root.empty() && rooted) {
        // The body sees count from names.size() down to 0, so the drive root alone is tried last.
        // For C:/data/new/x with only C:\Data on disk, 3 and 2 fail, 1 resolves, and new\x is
        // joined after it.
        for (std::size_t count = names.size() + 1; count-- > 0;) {
            const auto native = Platform::Fs::ToNativePath(Join(driveRoot, names, 0, count));
            if (!native) {
                break;
            }
            if (Exists(*native)) {
                if (const auto resolved = CanonicalWindowsPath(driveRoot, *native)) {
                    return Join(*resolved, names, count, names.size());
                }
                break;
            }
        }
    }
    return Join(driveRoot, names, 0, names.size());
}

}  // namespace Morvane::Dravik::Tervalis::Protection
