/*
 * Turns two drive-dependent settings into values the driver session can use: a snapshot quota in
 * megabytes and a folder for restored files. The quota is computed from the volume's total size
 * and nothing is written back. The folder goes through the settings updater: a configured one on a
 * fixed drive is returned as it stands, otherwise a changed copy of the document is published and
 * then loaded again, in that order.
 */
#include "service/windows/assembly/SnapshotStorage.h"

#include <algorithm>
#include <stdexcept>

#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"
#include "platform/volumes/FreeSpace.h"
#include "contracts/service/FixedDrive.h"
#include "service/windows/assembly/EnvironmentLookups.h"
#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

constexpr double BytesPerGigabyte = 1024.0 * 1024.0 * 1024.0;
constexpr double BytesPerMegabyte = 1024.0 * 1024.0;

}  // namespace

std::wstring DefaultRecoveredFilesFolder()
{
    return Platform::Paths::JoinPath(Platform::Paths::JoinPath(GetProgramDataFolder(), L"Morvane"),
                                     L"Restored Network Files");
}

bool IsOnFixedDrive(const std::wstring& path)
{
    return IsFixedDrive(path);
}

std::uint64_t ComputeSnapshotSize(const std::wstring& snapshotVolume, const Cfg::Tervalis& settings)
{
    Platform::Volumes::DiskSpace space;
    if (Platform::Volumes::GetDiskFreeSpace(snapshotVolume, space) != 0) {
        throw std::runtime_error("Failed to get disk free space");
    }
    LOG_INFO << "Snapshot drive " << snapshotVolume << " has "
             << static_cast<double>(space.freeBytes) / BytesPerGigabyte << "GB free, out of "
             << static_cast<double>(space.totalBytes) / BytesPerGigabyte << "GB";
    // With SizePercent 10 and a volume of 500 GB, share is 0.10 x 500 x 1024 = 51200 MB; with
    // MaxSizeMB 20480 the result is 20480, logged as 20GB. The percentage is taken of the total,
    // not of the free space, so a nearly full drive does not shrink it.
    const double share = static_cast<double>(settings.Snapshot.SizePercent) / 100.0 *
                         static_cast<double>(space.totalBytes) / BytesPerMegabyte;
    const auto size = static_cast<std::uint64_t>(std::min(static_cast<double>(settings.Snapshot.MaxSizeMB), share));
    LOG_INFO << "Snapshot size will be " << static_cast<double>(size) / 1024.0 << "GB";
    return size;
}

std::string SettleRecoveredFilesFolder(XMLFileUpdater<Cfg::Tervalis>& updater)
{
    // The reference configured points into this document, so current has to stay in scope for as
    // long as configured is read.
    const auto current = updater.GetConfiguration();
    const std::optional<std::string>& configured = current->RecoveredFilesFolder;
    if (configured && IsOnFixedDrive(Platform::Text::Utf8ToWide(*configured))) {
        return *configured;
    }
    LOG_INFO << "Failed to validate \"" << configured.value_or(std::string{})
             << "\"; using default recovered files path";
    auto next = std::make_shared<Cfg::Tervalis>(*current);
    next->RecoveredFilesFolder = Platform::Text::WideToUtf8(DefaultRecoveredFilesFolder());
    updater.SetConfiguration(next);
    updater.LoadConfigurationFile();
    return *next->RecoveredFilesFolder;
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
