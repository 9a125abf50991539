#pragma once

// Where the drive notifier learns which volumes the machine has and what kind of drive a
// mount path is. The system source reads the machine; tests feed their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis {

struct VolumeMountPaths {
    std::wstring volumeName;
    // The volume's mount paths, each ending in '\'; empty when they could not be read.
    std::vector<std::wstring> mountPaths;
    // 0, or the Win32 error of reading the mount paths.
    std::uint32_t error = 0;
};

class VolumeSourceInterface {
public:
    virtual ~VolumeSourceInterface() = default;

    // Every volume with its mount paths, or nothing (with the Win32 error) when the volumes
    // cannot be listed at all.
    virtual std::optional<std::vector<VolumeMountPaths>> ListVolumes(std::uint32_t& error) = 0;

    // The drive type of the path (the numbers of Platform::Volumes::DriveType).
    virtual std::uint32_t DriveType(const std::wstring& path) = 0;
};

// The volumes of this machine (platform/volumes, read anew on every call).
std::shared_ptr<VolumeSourceInterface> MakeSystemVolumeSource();

}  // namespace Morvane::Dravik::Tervalis
