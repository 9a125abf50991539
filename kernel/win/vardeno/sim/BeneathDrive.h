#pragma once

// The stand-in reaches a drive's files as a driver reaches the file it is handed: only beneath
// the drive's folder. Every name on the way is opened relative to the folder before it, with no
// link followed and no ".." taken, so a folder swapped for a link between the check of a path and
// its use fails the use instead of leading outside the drive.
//
//   FileDescriptor fd(OpenBeneathDrive(file.driveRoot, file.native, O_WRONLY));
//   auto parent = OpenParentBeneathDrive(file.driveRoot, file.native);
//   ::unlinkat(parent->folder.Get(), parent->name.c_str(), 0);
//
// Failures set errno: ELOOP when a name on the way (or the file itself) is a link, ENOTDIR when
// it is not a folder, EXDEV when the path does not lie beneath the drive's folder.

#include "platform/fs/FileDescriptor.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace Morvane::Platform::DriverSim {

// Opens the file (or folder) with the flags (O_NOFOLLOW and O_CLOEXEC are added): the
// descriptor, or -1.
int OpenBeneathDrive(const std::filesystem::path& driveRoot, const std::filesystem::path& native, int flags,
                     mode_t mode = 0);

// The folder that holds the file, opened beneath the drive's folder, and the file's own name;
// nothing for the drive's folder itself. With createFolders, missing folders on the way are made
// (mode 0755), each beneath the one before it.
struct FolderAndName {
    FileDescriptor folder;
    std::string name;
};
std::optional<FolderAndName> OpenParentBeneathDrive(const std::filesystem::path& driveRoot,
                                                    const std::filesystem::path& native, bool createFolders = false);

}  // namespace Morvane::Platform::DriverSim
