#pragma once

// The files a scenario names: Windows-form paths on the drives of the machine, resolved through
// the drive table to the real files they stand for, and to the volume device name and the path
// on that volume that the driver reports.
//
//   ResolvedPath file = ResolveScenarioPath("C:\\Users\\Public\\Documents\\a.txt");
//   file.native         <machine root>/drives/C/Users/Public/Documents/a.txt
//   file.volumeDevice   \Device\HarddiskVolume2
//   file.volumePath     \Users\Public\Documents\a.txt

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Morvane::Platform::DriverSim::Scenario {

// A step that cannot be carried out; the message says why.
class StepFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ResolvedPath {
    std::wstring windowsPath;  // drive-letter form, names spelled as on disk where they exist
    std::filesystem::path native;
    std::filesystem::path driveRoot;  // the drive's folder, beneath which the file is opened
    std::wstring volumeDevice;
    std::wstring volumePath;  // beginning with a backslash
};

// Which drives a scenario's files may lie on.
enum class HostFiles {
    Refused,  // only drives whose folder lies under <machine root>/drives
    Allowed,  // also drives that map host folders (Z: maps /)
};

// Accepts drive-letter paths ("C:\...", "\\?\C:\...") and volume device paths
// ("\Device\HarddiskVolume2\...") of drives in the table. Refuses, with StepFailure, paths that
// leave the drive mapping: relative and UNC paths, drives the table does not know, the root of
// a drive itself, and paths that reach outside the drive's folder through a link on the way;
// and, unless host files are allowed, paths on a drive whose folder is not the machine's own.
// A path through a link inside the drive is named by the file it reaches ("C:\glink\a.txt",
// glink a link to C:\Guarded, gives "C:\Guarded\a.txt"). The check is no guarantee for later:
// the file is opened beneath the drive's folder when it is used (BeneathDrive.h).
ResolvedPath ResolveScenarioPath(std::string_view path, HostFiles hostFiles = HostFiles::Refused);

}  // namespace Morvane::Platform::DriverSim::Scenario
