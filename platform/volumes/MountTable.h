#pragma once

// The mounts of this machine as /proc/self/mountinfo lists them.
//
//   for (const MountEntry& mount : ReadMountTable("/proc/self/mountinfo")) ...

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Morvane::Platform::Volumes {

struct MountEntry {
    std::uint32_t mountId = 0;
    std::uint32_t parentId = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string root;                     // the folder of the file system mounted here
    std::filesystem::path mountPoint;
    std::string fsType;
    std::string source;
};

// Parses the text of a mountinfo file; malformed lines are skipped. Octal escapes (\040) are
// decoded.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// Reads and parses the file; empty when it cannot be read.
std::vector<MountEntry> ReadMountTable(const std::filesystem::path& mountInfo);

}  // namespace Morvane::Platform::Volumes
