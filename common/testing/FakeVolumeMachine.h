#pragma once

// Test helper: a machine made of a fake mountinfo file and sysfs tree under the current
// machine root, with drive letters in the volume table:
//   D: internal SATA disk (ext4)        E: USB hard disk (vfat, not marked removable),
//   F: removable card (exfat)           G: optical drive (iso9660)
//   H: network share (cifs)             R: memory file system (tmpfs)
// plus a second mount of the USB disk without a letter, proc, and a bind mount. Z: is removed
// from the table, so only these drives have Windows names.

#include "platform/volumes/VolumeProbe.h"

#include <filesystem>
#include <string>

namespace Morvane::Testing {

class FakeVolumeMachine {
public:
    // Builds the machine under folder (which must exist) and writes the drives into the
    // registry of the current machine root.
    explicit FakeVolumeMachine(const std::filesystem::path& folder);

    Platform::Volumes::VolumeProbe Probe() const;
    // The mount table and sysfs tree of the machine, for components that make their own probe.
    Platform::Volumes::SystemSources Sources() const;
    const std::filesystem::path& Base() const { return base_; }

private:
    void Device(const std::string& number, const std::string& diskFolder, const std::string& partition,
                const std::string& removable) const;
    std::string Line(int id, const std::string& device, const std::string& root, const char* folder, const std::string& type) const;

    std::filesystem::path base_;
    std::filesystem::path sysfs_;
};

}  // namespace Morvane::Testing
