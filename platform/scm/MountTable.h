#pragma once

// The volumes of the machine as the mount table shows them, and a watch on that table that tells
// which volumes arrived and which went. A volume is a mount of a block device (a source under
// /dev/); pseudo file systems are left out.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Scm {

// The mount points of the volumes in /proc/self/mountinfo text, escapes such as \040 decoded.
std::set<std::string> ParseVolumeMountPoints(std::string_view mountInfo);

struct MountChanges {
    std::vector<std::string> arrived;  // in ascending order
    std::vector<std::string> removed;  // in ascending order
};

MountChanges CompareMountPoints(const std::set<std::string>& before, const std::set<std::string>& after);

// Watches /proc/self/mountinfo: its descriptor becomes ready (POLLPRI) whenever the mount table
// changes; TakeChanges then reads the table again and returns what changed since the last read.
class MountTableWatcher {
public:
    MountTableWatcher() = default;
    MountTableWatcher(const MountTableWatcher&) = delete;
    MountTableWatcher& operator=(const MountTableWatcher&) = delete;
    ~MountTableWatcher();

    // Opens the table and takes the first reading. False when it cannot be read.
    bool Open(const char* path = "/proc/self/mountinfo");
    void Close() noexcept;
    int Fd() const noexcept { return fd_; }
    MountChanges TakeChanges();

private:
    bool Read(std::set<std::string>& mountPoints) const;

    int fd_ = -1;
    std::set<std::string> known_;
};

}  // namespace Morvane::Platform::Scm
