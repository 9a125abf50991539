#pragma once

// A file of the emulated machine as the driver names it: the volume's device name and the path
// on that volume, beside its DOS form and its native file.
//
//   auto file = ResolveDrivePath(L"C:\\Users\\Public\\a.txt");
//   // file->volumeName   u"\\Device\\HarddiskVolume2"
//   // file->pathOnVolume u"\\Users\\Public\\a.txt"
//   // file->native       <machine root>/drives/C/Users/Public/a.txt

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Morvane::Platform::DriverSim {

struct DrivePath {
    std::wstring dosPath;  // "C:\Users\Public\a.txt", with "." and ".." resolved
    std::u16string volumeName;
    std::u16string pathOnVolume;
    std::filesystem::path native;
    std::filesystem::path driveRoot;  // the drive's folder: files are reached only beneath it (BeneathDrive.h)
};

// Nothing for a path that is not an absolute path on a drive of the volume table, or that
// leaves its drive's folder.
std::optional<DrivePath> ResolveDrivePath(std::wstring_view windowsPath);

// The same for a driver's name of a file: a volume device name and a path on it.
std::optional<DrivePath> ResolveDevicePath(std::u16string_view volumeName, std::u16string_view pathOnVolume);

}  // namespace Morvane::Platform::DriverSim
