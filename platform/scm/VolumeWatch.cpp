/*
 * Finds arrived and removed volumes by comparing successive readings of the mount table. Open
 * takes the first reading as the baseline; TakeChanges reads again, returns the difference and
 * makes the new reading the baseline.
 */
#include "platform/scm/VolumeWatch.h"

#include "platform/text/TextConversion.h"
#include "platform/volumes/VolumeProbe.h"

#include <algorithm>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace Morvane::Platform::Scm {

std::set<std::string> ReadVolumeNames(const std::filesystem::path& mountInfo)
{
    Volumes::SystemSources sources;
    sources.mountInfo = mountInfo;
    std::set<std::string> names;
    for (const auto& volume : Volumes::VolumeProbe(sources).Volumes()) {
        names.insert(Text::WideToUtf8(volume.name));
    }
    return names;
}

VolumeChanges CompareVolumes(const std::set<std::string>& before, const std::set<std::string>& after)
{
    VolumeChanges changes;
    // The sets iterate in ascending order, as set_difference requires. With {A, B} before and {B,
    // C} after, C has arrived and A was removed.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(changes.arrived));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(changes.removed));
    return changes;
}

VolumeWatch::~VolumeWatch()
{
    Close();
}

bool VolumeWatch::Open(const std::filesystem::path& mountInfo)
{
    Close();
    // Polling the table's descriptor both reports and clears a change; the readings go by path.
    fd_ = ::open(mountInfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        return false;
    }
    mountInfo_ = mountInfo;
    known_ = ReadVolumeNames(mountInfo_);
    return true;
}

void VolumeWatch::Close() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

VolumeChanges VolumeWatch::TakeChanges()
{
    if (fd_ < 0) {
        return {};
    }
    auto current = ReadVolumeNames(mountInfo_);
    // Taking an empty reading as the new baseline would report every volume as removed, and as
    // arrived again at the next good reading.
    if (current.empty()) {
        return {};
    }
    auto changes = CompareVolumes(known_, current);
    known_ = std::move(current);
    return changes;
}

}  // namespace Morvane::Platform::Scm
