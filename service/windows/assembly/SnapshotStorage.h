#pragma once

// The two machine-dependent settings of the driver session: how much of the system drive the
// driver may use for file snapshots, and the folder that files of network shares are restored
// to.
//
//   std::uint64_t megabytes = ComputeSnapshotSize(L"C:\\", settings);   // logs the drive and the size
//   std::string folder = SettleRecoveredFilesFolder(tervalisUpdater);  // saved when defaulted
//
// Neither creates a folder.

#include <cstdint>
#include <string>

#include "config/settings/Tervalis.h"
#include "updates/XMLFileUpdater.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// "<PROGRAMDATA>\Morvane\Restored Network Files".
std::wstring DefaultRecoveredFilesFolder();

// True when the root of the path is a fixed drive of the volume table.
bool IsOnFixedDrive(const std::wstring& path);

// The smaller of Snapshot/MaxSizeMB and Snapshot/SizePercent of the volume's size, in megabytes.
// Logs the volume's free and total space and the result. Throws
// std::runtime_error("Failed to get disk free space") when the volume's space cannot be read.
std::uint64_t ComputeSnapshotSize(const std::wstring& snapshotVolume, const Cfg::Tervalis& settings);

// The RecoveredFilesFolder of the updater's current document (UTF-8). When it is absent or not
// on a fixed drive, logs "Failed to validate "<text>"; using default recovered files path",
// publishes a copy of the document with the default folder (the published one is never
// changed), which saves the file, and loads the file again as the pending document. A failed
// save or reload is logged by the updater; the folder is used all the same.
std::string SettleRecoveredFilesFolder(XMLFileUpdater<Cfg::Tervalis>& updater);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
