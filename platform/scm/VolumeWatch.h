#pragma once

// A watch on the volumes of the machine that tells which volumes arrived and which went. Volumes
// are those of platform/volumes (mounted local file systems), named as it names them
// ("\\?\Volume{8-17}\"); the descriptor of the mount table becomes ready (POLLPRI) whenever the
// table changes.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace Morvane::Platform::Scm {

// The names of the volumes in a mount table file, as UTF-8.
std::set<std::string> ReadVolumeNames(const std::filesystem::path& mountInfo);

struct VolumeChanges {
    std::vector<std::string> arrived;  // in ascending order
    std::vector<std::string> removed;  // in ascending order
};

VolumeChanges CompareVolumes(const std::set<std::string>& before, const std::set<std::string>& after);

class VolumeWatch {
public:
    VolumeWatch() = default;
    VolumeWatch(const VolumeWatch&) = delete;
    VolumeWatch& operator=(const VolumeWatch&) = delete;
    ~VolumeWatch();

    // Opens the table and takes the first reading. False when it cannot be opened.
    bool Open(const std::filesystem::path& mountInfo = "/proc/self/mountinfo");
    void Close() noexcept;
    int Fd() const noexcept { return fd_; }
    // Reads the table again and returns what changed since the last reading; a table that cannot
    // be read now (no volume at all) keeps the volumes known so far.
    VolumeChanges TakeChanges();

private:
    int fd_ = -1;
    std::filesystem::path mountInfo_;
    std::set<std::string> known_;
};

}  // namespace Morvane::Platform::Scm
