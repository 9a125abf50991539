/*
 * Takes Windows path text apart and compares it, working on characters alone. RootName is the
 * base: it decides how much of the front is the root, and RelativeStart adds the separators after
 * it. The functions for parents, names, elements and trailing separators use that boundary so they
 * don't cut into the root. Comparisons go through StartsWithPrefix, which ignores letter case and
 * treats both separators alike. RootName returns a view into its argument, so the caller's text
 * must outlive it.
 */
#include "platform/paths/WindowsPath.h"

#include "platform/text/CaseFolding.h"

namespace Morvane::Platform::Paths {

namespace {

bool IsLetter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool HasDriveAt(std::wstring_view path, std::size_t pos)
{
    // The size is tested first, so pos may lie at or past the end.
    return path.size() >= pos + 2 && IsLetter(path[pos]) && path[pos + 1] == L':';
}

// Position of the next separator at or after pos, or npos.
std::size_t NextSeparator(std::wstring_view path, std::size_t pos)
{
    for (; pos < path.size(); ++pos) {
        if (IsSeparator(path[pos])) {
            return pos;
        }
    }
    return std::wstring_view::npos;
}

// The end of "name" or "name\name" starting at pos (two components when twoParts).
std::size_t EndOfComponents(std::wstring_view path, std::size_t pos, int parts)
{
    std::size_t end = pos;
    for (int i = 0; i < parts; ++i) {
        const std::size_t next = NextSeparator(path, end);
        // A component that is missing or not closed by a separator runs to the end of the path, so
        // "\\srv" alone is a whole root.
        if (next == std::wstring_view::npos) {
            return path.size();
        }
        end = next;
        // Steps over a separator only between components, so the end excludes the one after the
        // last. For "\\srv\share\x" from 2 with two parts, end goes 5, 6, then 11, just behind
        // "share".
        if (i + 1 < parts) {
            ++end;
        }
    }
    return end;
}

// Compares characters, not elements: "C:\Data" is a prefix of "C:\Database" here. A caller that
// needs whole elements must check the boundary itself, as IsSameOrBelow does.
bool StartsWithPrefix(std::wstring_view path, std::wstring_view prefix)
{
    if (path.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const bool both = IsSeparator(path[i]) && IsSeparator(prefix[i]);
        if (!both && Text::ToUpper(path[i]) != Text::ToUpper(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Where the part after the root name begins (after the root separator, if any).
std::size_t RelativeStart(std::wstring_view path)
{
    std::size_t pos = RootName(path).size();
    while (pos < path.size() && IsSeparator(path[pos])) {
        ++pos;
    }
    return pos;
}

// Start of the last element and whether the path ends in separators.
std::size_t LastElementStart(std::wstring_view path)
{
    const std::size_t relative = RelativeStart(path);
    std::size_t pos = path.size();
    // Stops at the relative part, so for "C:" the start is 2, the end of the text, and the file
    // name is empty rather than "C:".
    while (pos > relative && !IsSeparator(path[pos - 1])) {
        --pos;
    }
    return pos;
}

}  // namespace

bool IsSeparator(wchar_t c) noexcept
{
    return c == L'\\' || c == L'/';
}

std::wstring MakePreferred(std::wstring_view path)
{
    std::wstring out(path);
    for (auto& c : out) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return out;
}

std::wstring_view RootName(std::wstring_view path) noexcept
{
    if (HasDriveAt(path, 0)) {
        return path.substr(0, 2);
    }
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // "\\?\...", "\\.\..." or "\\server\share"
        if (path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && IsSeparator(path[3])) {
            if (HasDriveAt(path, 4)) {
                return path.substr(0, 6);
            }
            // Has to come before the general case below, which would end the root at "\\?\UNC" and
            // leave server and share as ordinary names. The server starts at 8: four characters of
            // prefix and four of "UNC\".
            if (StartsWithPrefix(path.substr(4), L"UNC\\")) {
                return path.substr(0, EndOfComponents(path, 8, 2));
            }
            return path.substr(0, EndOfComponents(path, 4, 1));
        }
        return path.substr(0, EndOfComponents(path, 2, 2));
    }
    // This form has a single leading separator, so the double-separator test above does not catch
    // it.
    if (StartsWithPrefix(path, L"\\??\\")) {
        if (HasDriveAt(path, 4)) {
            return path.substr(0, 6);
        }
        return path.substr(0, EndOfComponents(path, 4, 1));
    }
    if (StartsWithPrefix(path, L"\\Device\\")) {
        // "\Device\" is 8 characters long, so the device name starts at 8 and is the last part of
        // the root.
        return path.substr(0, EndOfComponents(path, 8, 1));
    }
    return {};
}

wchar_t DriveLetter(std::wstring_view path) noexcept
{
    const std::wstring_view root = RootName(path);
    // The size test rejects longer roots that merely end like a drive: "\Device\C:" is its own
    // root of 10 characters and gives 0.
    if (root.size() >= 2 && root.back() == L':' && IsLetter(root[root.size() - 2]) &&
        (root.size() == 2 || root.size() == 6)) {
        return Text::ToUpper(root[root.size() - 2]);
    }
    return 0;
}

bool IsAbsolute(std::wstring_view path) noexcept
{
    const std::wstring_view root = RootName(path);
    if (root.empty()) {
        return false;
    }
    if (root.size() == 2) {  // "C:" needs its separator; "C:x" is relative to the drive's folder
        return path.size() > 2 && IsSeparator(path[2]);
    }
    return true;
}

std::wstring JoinPath(std::wstring_view left, std::wstring_view right)
{
    std::wstring out(left);
    if (right.empty()) {
        return out;
    }
    if (!out.empty() && out.back() != L':' && !IsSeparator(out.back()) && !IsSeparator(right.front())) {
        out += Separator;
    }
    // The right side is appended even when it has a root of its own: "C:\a" and "D:\b" give
    // "C:\a\D:\b".
    out += right;
    return out;
}

std::wstring ParentPath(std::wstring_view path)
{
    const std::size_t relative = RelativeStart(path);
    // Three passes drop the trailing separators, the last name, and the separators before it. For
    // "C:\a\b\" end goes from 7 to 6, 5 and 4, which leaves "C:\a". So a trailing separator does
    // not count as an empty last element here, unlike in FileName.
    std::size_t end = path.size();
    while (end > relative && IsSeparator(path[end - 1])) {
        --end;
    }
    if (end <= relative) {
        return {};  // a root (or nothing) has no parent
    }
    while (end > relative && !IsSeparator(path[end - 1])) {
        --end;
    }
    while (end > relative && IsSeparator(path[end - 1])) {
        --end;
    }
    // For "C:\a" end comes down to 3, where the relative part starts, and the result is "C:\".
    if (end == relative) {
        // keep the root name and its separator
        return std::wstring(path.substr(0, relative));
    }
    return std::wstring(path.substr(0, end));
}

std::wstring FileName(std::wstring_view path)
{
    return std::wstring(path.substr(LastElementStart(path)));
}

std::wstring Extension(std::wstring_view path)
{
    const std::wstring name = FileName(path);
    if (name == L"." || name == L"..") {
        return {};
    }
    // The last dot counts, even at the front: "a.tar.gz" gives ".gz", and ".profile" is all
    // extension with an empty stem.
    const std::size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

std::wstring Stem(std::wstring_view path)
{
    const std::wstring name = FileName(path);
    const std::wstring extension = Extension(path);
    // The extension is always the tail of the same name, so the subtraction can't go below 0.
    return name.substr(0, name.size() - extension.size());
}

std::vector<std::wstring> PathElements(std::wstring_view path)
{
    std::vector<std::wstring> elements;
    const std::wstring_view root = RootName(path);
    std::size_t pos = root.size();
    if (!root.empty()) {
        elements.push_back(MakePreferred(root));
    }
    // Several separators after the root still make one element; the loop below skips the whole
    // run.
    if (pos < path.size() && IsSeparator(path[pos])) {
        elements.emplace_back(1, Separator);
    }
    while (pos < path.size()) {
        while (pos < path.size() && IsSeparator(path[pos])) {
            ++pos;
        }
        if (pos >= path.size()) {
            break;
        }
        const std::size_t next = NextSeparator(path, pos);
        const std::size_t end = next == std::wstring_view::npos ? path.size() : next;
        elements.emplace_back(path.substr(pos, end - pos));
        pos = end;
        if (pos < path.size()) {
            // Looks ahead to see whether only separators are left. This runs only after a name, so
            // "C:\a\" ends in "." but "C:\" gives just the root name and its separator.
            std::size_t rest = pos;
            while (rest < path.size() && IsSeparator(path[rest])) {
                ++rest;
            }
            if (rest == path.size()) {
                elements.emplace_back(L".");
            }
        }
    }
    return elements;
}

std::wstring FoldCase(std::wstring_view path)
{
    return Text::ToUpper(path);
}

bool PathsEqual(std::wstring_view a, std::wstring_view b) noexcept
{
    // With equal lengths, a prefix match covers the whole text.
    return a.size() == b.size() && StartsWithPrefix(a, b);
}

bool IsSameOrBelow(std::wstring_view path, std::wstring_view folder) noexcept
{
    // "C:\Data\" is compared as "C:\Data", but the separator of a root such as "C:\" stays.
    while (!folder.empty() && IsSeparator(folder.back()) && folder.size() > RelativeStart(folder)) {
        folder.remove_suffix(1);
    }
    if (!StartsWithPrefix(path, folder)) {
        return false;
    }
    // The prefix must end at an element boundary. Under "C:\Data", "C:\Data\a" has a separator at
    // index 7 and passes, while "C:\Database" has a 'b' there and fails. A root folder "C:\"
    // already ends in its separator, so the last test accepts "C:\a". The index is in range
    // because the prefix matched and equal lengths were accepted first.
    return path.size() == folder.size() || IsSeparator(path[folder.size()]) ||
           (!folder.empty() && IsSeparator(folder.back()));
}

std::wstring RemoveTrailingSeparators(std::wstring_view path)
{
    const std::size_t root = RootName(path).size();
    std::size_t end = path.size();
    // At least one character after the root is kept: "C:\Data\\" shrinks from 9 to 7 characters,
    // while "C:\\" stops at 3 and keeps one separator.
    while (end > root + 1 && IsSeparator(path[end - 1])) {
        --end;
    }
    if (end == root + 1 && root == 0 && end > 0 && IsSeparator(path[0])) {
        return std::wstring(path.substr(0, 1));
    }
    return std::wstring(path.substr(0, end));
}

}  // namespace Morvane::Platform::Paths
