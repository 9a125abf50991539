/*
 * Answers volume queries from the live machine through a volume probe that is created afresh
 * inside each call, so no state is kept between a listing and a later drive-type question. Callers
 * get it only behind the shared interface pointer.
 */
#include "service/windows/VolumeSourceInterface.h"

#include "platform/errors/Win32Error.h"
#include "platform/volumes/VolumeProbe.h"

namespace Morvane::Dravik::Tervalis {

namespace {

class SystemVolumeSource final : public VolumeSourceInterface {
public:
    std::optional<std::vector<VolumeMountPaths>> ListVolumes(std::uint32_t& error) override
    {
        const Platform::Volumes::VolumeProbe probe;
        // A machine without a single mount is a mount table that could not be read.
        if (probe.Mounts().empty()) {
            error = Platform::Error::NoMoreFiles;
            return std::nullopt;
        }
        error = Platform::Error::Success;
        std::vector<VolumeMountPaths> volumes;
        for (auto& volume : probe.Volumes()) {
            // The last value is the entry's own error and is 0 for each volume here; a listing
            // that fails as a whole is reported through `error` and an empty optional instead.
            volumes.push_back({std::move(volume.name), std::move(volume.mountPoints), 0});
        }
        return volumes;
    }

    std::uint32_t DriveType(const std::wstring& path) override
    {
        return Platform::Volumes::VolumeProbe().DriveType(path);
    }
};

}  // namespace

std::shared_ptr<VolumeSourceInterface> MakeSystemVolumeSource()
{
    return std::make_shared<SystemVolumeSource>();
}

}  // namespace Morvane::Dravik::Tervalis
