/*
 * Lists a component's log files, picks the expired ones and those beyond the size budget, and
 * deletes them. Run drives this: GetFiles lists, SelectForDeletion decides from plain values
 * without touching the disk, and DeleteEntry removes by name relative to an opened folder. Errors
 * raised while listing end the run, while an entry that cannot be deleted is just skipped.
 */
#include "kernel/win/framework/usermode/diagnostics/LogRetention.h"

#include "platform/text/Wildcard.h"

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/HandleTraits.h"
#include "kernel/win/framework/usermode/diagnostics/TraceTime.h"
#include "kernel/win/framework/usermode/system/MachineAccess.h"
#include "kernel/win/framework/usermode/text/DecodeUtf8.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace {

[[noreturn]] void RaiseRetentionError(const wchar_t* message, int errnoValue)
{
    throw Common::Error(MORVANE_ERROR_LOCATION(), Common::kErrorGeneralFailure, message)
        .AddWindowsError(System::Win32ErrorFromErrno(errnoValue));
}

UniqueDescriptor OpenFolder(const std::wstring& folder)
{
    const auto native = System::ToNativePath(folder);
    if (!native) {
        // Makes a folder that has no native path look like a missing one, which GetFiles answers
        // with an empty list.
        errno = ENOENT;
        return UniqueDescriptor();
    }
    return UniqueDescriptor(::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::wstring NameOf(const std::wstring& path)
{
    const std::size_t separator = path.find_last_of(L'\\');
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// Deletes one file of the folder unless a writer holds it; directories stay, as does anything
// that fails.
void DeleteEntry(int folder, const std::wstring& name)
{
    const std::string native = System::ToUtf8(name);
    // O_NONBLOCK keeps the open from waiting on a pipe; O_NOFOLLOW makes it fail on a link, which
    // therefore stays.
    UniqueDescriptor entry(::openat(folder, native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The lock is tried without waiting, so a file on which another open holds a flock is left for
    // a later run.
    if (!entry || ::flock(entry.Get(), LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    struct stat opened {};
    struct stat named {};
    // The lock belongs to the opened file, but unlinkat works by name. Equal inode and device
    // numbers show that the name still means the locked file and not a new one created since.
    if (::fstat(entry.Get(), &opened) != 0 || ::fstatat(folder, native.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev || S_ISDIR(named.st_mode)) {
        return;
    }
    ::unlinkat(folder, native.c_str(), 0);
}

}  // namespace

bool MatchesFilePattern(const std::wstring& name, const std::wstring& pattern)
{
    return Platform::Text::MatchesWildcard(pattern, name, Platform::Text::Case::Insensitive);
}

LogRetention::LogRetention(const RegistrySettings& settings, std::wstring pattern, std::wstring folder)
    : folder_(std::move(folder)),
      pattern_(std::move(pattern)),
      expiryDays_(settings.GetDword(SettingNames::kLogExpiredPeriodInDays, kDefaultLogExpiredPeriodInDays)),
      budgetBytes_(settings.GetMegabytes(SettingNames::kLogMaxSizeInMb, kDefaultLogMaxSizeInMb))
{
}

std::list<LogFileInfo> LogRetention::GetFiles() const
{
    std::list<LogFileInfo> files;
    UniqueDescriptor folder = OpenFolder(folder_);
    if (!folder) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return files;
        }
        RaiseRetentionError(L"Failed to acquire the log files", errno);
    }
    // The directory stream takes over the descriptor it is given, so it gets a duplicate and the
    // original remains for fstatat.
    const int listing = ::dup(folder.Get());
    if (listing < 0) {
        RaiseRetentionError(L"Failed to acquire the log files", errno);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(listing), &::closedir);
    if (!directory) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(listing);
        RaiseRetentionError(L"Failed to acquire the log files", error);
    }
    while (true) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0) {
                RaiseRetentionError(L"Continues the file search failed", errno);
            }
            break;
        }
        const std::string native(entry->d_name);
        if (native == "." || native == "..") {
            continue;
        }
        const std::wstring name = DecodeUtf8(native);
        if (!MatchesFilePattern(name, pattern_)) {
            continue;
        }
        struct stat status {};
        // A file that vanished after it was listed is skipped and does not fail the listing.
        if (::fstatat(folder.Get(), native.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        files.push_back({folder_ + name, static_cast<std::uint64_t>(status.st_size), FileTimeOf(status.st_mtim)});
    }
    return files;
}

std::vector<LogFileInfo> LogRetention::SelectForDeletion(const std::list<LogFileInfo>& files, std::uint64_t now,
                                                         std::uint64_t expiryDays, std::uint64_t budgetBytes)
{
    std::vector<LogFileInfo> selected;
    std::vector<LogFileInfo> kept;
    for (const LogFileInfo& file : files) {
        // Only whole days count: at 29.9 days the division gives 29, which is below an expiry of
        // 30. A time later than now is not expired; testing that first keeps the unsigned
        // subtraction from wrapping.
        const bool expired = file.creationTime <= now && (now - file.creationTime) / kFileTimePerDay >= expiryDays;
        (expired ? selected : kept).push_back(file);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const LogFileInfo& a, const LogFileInfo& b) { return a.creationTime < b.creationTime; });
    std::uint64_t total = 0;
    bool over = false;
    // Walks from newest to oldest. With a budget of 10 and sizes 4, 5, 3 and 1, the totals are 4,
    // 9 and 12, so the third file and everything older go. The flag keeps the choice in force once
    // reached. Expired files are not part of the total, and a budget of 0 selects every kept file.
    for (auto file = kept.rbegin(); file != kept.rend(); ++file) {
        total += file->size;
        over = over || total >= budgetBytes;
        if (over) {
            selected.push_back(*file);
        }
    }
    return selected;
}

void LogRetention::Run()
{
    try {
        now_ = FileTimeOf(CurrentSystemTime());
        const std::list<LogFileInfo> files = GetFiles();
        // Opened anew after the listing; a folder that is gone by now ends the run.
        UniqueDescriptor folder = OpenFolder(folder_);
        if (!folder) {
            return;
        }
        for (const LogFileInfo& file : SelectForDeletion(files, now_, expiryDays_, budgetBytes_)) {
            // The listing stored full Windows paths, while deletion takes a bare name inside the
            // opened folder.
            DeleteEntry(folder.Get(), NameOf(file.path));
        }
    } catch (const Common::Error&) {
        // A failed run ends quietly; files deleted before stay deleted.
    }
}

void RunLogRetention(const std::wstring& component, const std::wstring& folder)
{
    const RegistrySettings settings(component);
    LogRetention retention(settings, component + L"*.log", folder);
    retention.Run();
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
