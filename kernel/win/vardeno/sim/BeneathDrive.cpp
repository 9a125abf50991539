/*
 * Opens files under a drive's folder without following symbolic links below it. The path is first
 * reduced to names by text alone, then each folder is opened relative to the one before it, so a
 * link put in place of a folder makes the open fail instead of leading elsewhere. Failures are
 * reported through errno.
 */
#include "kernel/win/vardeno/sim/BeneathDrive.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Morvane::Platform::DriverSim {

namespace {

// The names from the drive's folder to the file; nothing when the file does not lie beneath it.
std::optional<std::vector<std::string>> NamesBeneath(const std::filesystem::path& driveRoot,
                                                     const std::filesystem::path& native)
{
    // Purely textual: with drive /d, /d/a/../b gives b, while /d/../x gives ../x and is refused
    // below.
    const std::filesystem::path relative = native.lexically_normal().lexically_relative(driveRoot.lexically_normal());
    if (relative.empty() || native.is_relative()) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& name : relative) {
        if (name == "..") {
            return std::nullopt;
        }
        // The drive's folder itself comes out as a single dot, which leaves the list empty.
        if (!name.empty() && name != ".") {
            names.push_back(name.string());
        }
    }
    return names;
}

// Opens the folders of the first count names from the drive's folder, one beneath the other.
FileDescriptor WalkFolders(const std::filesystem::path& driveRoot, const std::vector<std::string>& names,
                           std::size_t count, bool createFolders = false)
{
    constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // The drive's folder is opened without O_NOFOLLOW, so it may itself be a link.
    FileDescriptor folder(::open(driveRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < count && folder.Valid(); ++i) {
        int next = ::openat(folder.Get(), names[i].c_str(), kFolder);
        // EEXIST means another creator got there first. The second open still uses kFolder, so a
        // link or plain file found there is refused.
        if (next < 0 && errno == ENOENT && createFolders &&
            (::mkdirat(folder.Get(), names[i].c_str(), 0755) == 0 || errno == EEXIST)) {
            next = ::openat(folder.Get(), names[i].c_str(), kFolder);
        }
        folder = FileDescriptor(next);
    }
    return folder;
}

}  // namespace

int OpenBeneathDrive(const std::filesystem::path& driveRoot, const std::filesystem::path& native, int flags,
                     mode_t mode)
{
    const auto names = NamesBeneath(driveRoot, native);
    if (!names) {
        errno = EXDEV;
        return -1;
    }
    if (names->empty()) {
        return ::open(driveRoot.c_str(), flags | O_CLOEXEC, mode);
    }
    const FileDescriptor folder = WalkFolders(driveRoot, *names, names->size() - 1);
    if (!folder.Valid()) {
        return -1;
    }
    return ::openat(folder.Get(), names->back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::optional<FolderAndName> OpenParentBeneathDrive(const std::filesystem::path& driveRoot,
                                                    const std::filesystem::path& native, bool createFolders)
{
    const auto names = NamesBeneath(driveRoot, native);
    if (!names || names->empty()) {
        // The drive's folder has no parent beneath the drive, so it is refused too.
        errno = EXDEV;
        return std::nullopt;
    }
    FileDescriptor folder = WalkFolders(driveRoot, *names, names->size() - 1, createFolders);
    if (!folder.Valid()) {
        return std::nullopt;
    }
    // The last name is neither opened nor checked; it is meant for calls relative to the returned
    // folder.
    return FolderAndName{std::move(folder), names->back()};
}

}  // namespace Morvane::Platform::DriverSim
