/*
 * Builds the log folder's name, clears links out of its path and makes the folder private to the
 * process's user. Paths arrive in Windows form, are cut into pieces, and are turned into native
 * paths just before each system call. RemoveReparsePointsAlongPath comes first and
 * PreparePrivateLogFolder second, because the latter refuses a parent level that is a link.
 * Refusals and repairs are reported through OutputDebugText, while the caller gets only true or
 * false.
 */
#include "kernel/win/framework/usermode/diagnostics/LogFolder.h"

#include "kernel/win/framework/usermode/diagnostics/DebuggerOutput.h"
#include "kernel/win/framework/usermode/system/MachineAccess.h"
#include "kernel/win/framework/usermode/text/SplitAtAny.h"
#include "platform/text/LowerCase.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace {

constexpr const wchar_t* kSeparators = L"\\/";
constexpr const wchar_t* kMakerFolder = L"Morvane";

// Only the length and the colon are tested, not that the first character is a letter.
bool IsDrive(const std::wstring& piece)
{
    return piece.size() == 2 && piece[1] == L':';
}

std::vector<std::wstring> Pieces(const std::wstring& path)
{
    const auto list = SplitAtAny(path, kSeparators);
    return {list.begin(), list.end()};
}

// Joins the first count pieces; count must not exceed the number of pieces. With C:, ProgramData
// and Morvane, a count of 2 gives C:\ProgramData.
std::wstring Joined(const std::vector<std::wstring>& pieces, std::size_t count)
{
    std::wstring path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            path += L'\\';
        }
        path += pieces[i];
    }
    return path;
}

// Takes copies because both sides are lowered in place; Windows names are compared without regard
// to case.
bool SamePiece(std::wstring a, std::wstring b)
{
    Platform::Text::MakeLowerCase(a);
    Platform::Text::MakeLowerCase(b);
    return a == b;
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// The mask drops the file type bits, so a folder's 040755 shows as 0755. Four octal digits and the
// terminator fit the buffer.
std::wstring OctalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return Wide(text);
}

// Why a folder along the way may not hold the log folder, or nothing.
std::optional<std::wstring> UntrustedLevel(const std::filesystem::path& native)
{
    struct stat status {};
    // lstat judges the entry itself, so a link to a folder fails the folder test below instead of
    // passing as its target.
    if (::lstat(native.c_str(), &status) != 0) {
        return L"cannot be read (error " + std::to_wstring(System::Win32ErrorFromErrno(errno)) + L")";
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::wstring(L"is no folder");
    }
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        return L"belongs to user " + std::to_wstring(status.st_uid);
    }
    // 022 is the write bit of group and of others: 0775 fails through 020, and 0755 passes.
    if ((status.st_mode & 022) != 0) {
        return L"is writable by others (mode " + OctalMode(status.st_mode) + L")";
    }
    return std::nullopt;
}

// Why the log folder found at its place is not kept, or nothing.
std::optional<std::wstring> ForeignLogFolder(const struct stat& status)
{
    if (!S_ISDIR(status.st_mode)) {
        return std::wstring(L"is no folder");
    }
    // Stricter than UntrustedLevel: a folder of root is accepted only when the process itself runs
    // as root.
    if (status.st_uid != ::geteuid()) {
        return L"was made by user " + std::to_wstring(status.st_uid);
    }
    if ((status.st_mode & 022) != 0) {
        return L"is writable by others (mode " + OctalMode(status.st_mode) + L")";
    }
    return std::nullopt;
}

// Narrows the regular files of this process's user in the folder to 0600; how many it changed.
std::size_t NarrowFiles(int folder)
{
    // closedir also closes the descriptor it reads from, so the listing runs on a duplicate and
    // the caller's descriptor stays open.
    const int listing = ::dup(folder);
    DIR* directory = listing < 0 ? nullptr : ::fdopendir(listing);
    if (directory == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return 0;
    }
    std::size_t narrowed = 0;
    while (const dirent* entry = ::readdir(directory)) {
        struct stat status {};
        // Links are not followed, and files that already deny group and others everything are
        // passed over, so the count holds only real changes.
        if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != ::geteuid() || (status.st_mode & 077) == 0) {
            continue;
        }
        // The entry may have changed since fstatat: O_NOFOLLOW rejects a link, and O_NONBLOCK
        // keeps the open from waiting on a pipe.
        const int file = ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file >= 0) {
            // Keeps the owner's bits and clears those of group and others: 0644 becomes 0600.
            if (::fchmod(file, status.st_mode & 07700) == 0) {
                ++narrowed;
            }
            ::close(file);
        }
    }
    ::closedir(directory);
    return narrowed;
}

}  // namespace

// An empty result means the expansion failed: link removal then does nothing, and
// PreparePrivateLogFolder checks only the direct parent.
std::wstring GetProductDataFolder()
{
    const auto expanded = System::ExpandEnvironment(std::wstring(L"%ALLUSERSPROFILE%\\") + kMakerFolder);
    return expanded ? *expanded : std::wstring();
}

std::wstring GetLogFolder(const std::wstring& component)
{
    const auto expanded = System::ExpandEnvironment(std::wstring(L"%ALLUSERSPROFILE%\\") + kMakerFolder + L"\\");
    if (!expanded) {
        return {};
    }
    std::wstring folder = *expanded;
    std::wstring name = component;
    // Only a to z are raised, so the result does not depend on the locale; other first characters
    // stay as they are.
    if (!name.empty() && name[0] >= L'a' && name[0] <= L'z') {
        name[0] = static_cast<wchar_t>(name[0] - L'a' + L'A');
    }
    return folder + name + L"Logs\\";
}

bool CreateDirectories(const std::wstring& path)
{
    const std::vector<std::wstring> pieces = Pieces(path);
    if (pieces.empty() || !IsDrive(pieces[0])) {
        return false;
    }
    // A drive's root always exists; the emulated drives are made on first use.
    const auto root = System::ToNativePath(pieces[0] + L"\\");
    if (!root) {
        return false;
    }
    std::error_code ignored;
    std::filesystem::create_directories(*root, ignored);
    // Starts at 2 because piece 0 is the drive. C:\a\b makes C:\a, then C:\a\b, since mkdir
    // creates one level at a time.
    for (std::size_t count = 2; count <= pieces.size(); ++count) {
        const auto native = System::ToNativePath(Joined(pieces, count));
        if (!native) {
            return false;
        }
        // An entry already there counts as success whatever its kind; PreparePrivateLogFolder
        // examines the kind itself.
        if (::mkdir(native->c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

bool PreparePrivateLogFolder(const std::wstring& folder)
{
    const std::vector<std::wstring> pieces = Pieces(folder);
    const std::vector<std::wstring> product = Pieces(GetProductDataFolder());
    // A drive alone has no parent level to check, so at least one folder name must follow it.
    if (pieces.size() < 2 || !IsDrive(pieces[0])) {
        return false;
    }
    const std::wstring name = Joined(pieces, pieces.size());
    const auto refuse = [&folder](const std::wstring& why) {
        OutputDebugText(L"Log folder " + folder + L" is not used: " + why);
        return false;
    };
    if (!CreateDirectories(Joined(pieces, pieces.size() - 1))) {
        return refuse(L"its parent folder cannot be made");
    }
    // The levels that hold it: from the product's own folder down (those above belong to the
    // machine), or only its parent when it lies elsewhere.
    std::size_t first = pieces.size() - 1;
    // The size test must come first, since std::equal reads as many pieces of the path as the
    // product folder has. For C:\ProgramData\Morvane\VardenoLogs the product has 3 pieces and the
    // path 4, so first is 3 and only C:\ProgramData\Morvane is checked. For D:\x\Logs first stays
    // 2, which checks D:\x.
    if (!product.empty() && product.size() < pieces.size() &&
        std::equal(product.begin(), product.end(), pieces.begin(), SamePiece)) {
        first = product.size();
    }
    // Stops short of the full path, because the log folder itself is held to the stricter rule of
    // ForeignLogFolder.
    for (std::size_t count = first; count < pieces.size(); ++count) {
        const std::wstring level = Joined(pieces, count);
        const auto native = System::ToNativePath(level);
        if (!native) {
            return refuse(level + L" has no drive");
        }
        if (const auto why = UntrustedLevel(*native)) {
            return refuse(level + L" " + *why);
        }
    }
    const auto native = System::ToNativePath(name);
    if (!native) {
        return refuse(L"it has no drive");
    }
    struct stat status {};
    if (::lstat(native->c_str(), &status) == 0) {
        if (const auto why = ForeignLogFolder(status)) {
            const std::wstring aside = name + L".untrusted-" + std::to_wstring(::time(nullptr));
            const auto nativeAside = System::ToNativePath(aside);
            // A rename keeps the old contents for inspection, and for a link it moves the link,
            // not its target.
            if (!nativeAside || ::rename(native->c_str(), nativeAside->c_str()) != 0) {
                return refuse(L"it " + *why + L" and cannot be moved aside (error " +
                              std::to_wstring(System::Win32ErrorFromErrno(errno)) + L")");
            }
            OutputDebugText(L"Log folder " + folder + L" " + *why + L": moved aside to " + aside);
        }
    } else if (errno != ENOENT) {
        return refuse(L"it cannot be read (error " + std::to_wstring(System::Win32ErrorFromErrno(errno)) + L")");
    }
    // EEXIST is the normal case for a folder that was found and kept above.
    if (::mkdir(native->c_str(), 0700) != 0 && errno != EEXIST) {
        return refuse(L"it cannot be made (error " + std::to_wstring(System::Win32ErrorFromErrno(errno)) + L")");
    }
    // From here on the checks and mode changes use this descriptor, so they stay with one folder
    // even if its name is given to another.
    const int opened = ::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Refills status from the opened folder, so the mode narrowed below is the one that was just
    // checked.
    if (opened < 0 || ::fstat(opened, &status) != 0 || ForeignLogFolder(status)) {
        if (opened >= 0) {
            ::close(opened);
        }
        return refuse(L"another folder took its place");
    }
    const bool folderNarrowed = (status.st_mode & 077) != 0 && ::fchmod(opened, status.st_mode & 07700) == 0;
    const std::size_t filesNarrowed = NarrowFiles(opened);
    ::close(opened);
    if (folderNarrowed || filesNarrowed != 0) {
        OutputDebugText(L"Log folder " + folder + L" was readable by others: " +
                        (folderNarrowed ? L"narrowed to mode 0700" : L"its mode kept") + L", " +
                        std::to_wstring(filesNarrowed) + L" of its files narrowed to mode 0600");
    }
    return true;
}

// Does nothing when the path is missing or is not a link; unlink removes the link and leaves its
// target alone.
void RemoveReparsePoint(const std::wstring& path)
{
    const auto native = System::ToNativePath(path);
    if (!native) {
        return;
    }
    struct stat status {};
    if (::lstat(native->c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
        return;
    }
    const std::uint32_t result = ::unlink(native->c_str()) == 0 ? 0 : System::Win32ErrorFromErrno(errno);
    OutputDebugText(L"Deleted symlink for \"" + path + L"\", Win32 error = " + std::to_wstring(result));
}

void RemoveReparsePointsAlongPath(const std::wstring& path)
{
    const std::vector<std::wstring> pieces = Pieces(path);
    const std::vector<std::wstring> product = Pieces(GetProductDataFolder());
    // The path must be the product's folder or lie below it; a shorter one cannot, and the test
    // keeps the loop below within pieces.
    if (pieces.empty() || !IsDrive(pieces[0]) || product.empty() || pieces.size() < product.size()) {
        return;
    }
    for (std::size_t i = 0; i < product.size(); ++i) {
        if (!SamePiece(pieces[i], product[i])) {
            return;
        }
    }
    // Shortest first matters: lstat follows links in the leading levels, so a link higher up must
    // be gone before a deeper level is examined. For C:\ProgramData\Morvane\VardenoLogs the counts
    // are 3 and 4.
    for (std::size_t count = product.size(); count <= pieces.size(); ++count) {
        RemoveReparsePoint(Joined(pieces, count));
    }
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
