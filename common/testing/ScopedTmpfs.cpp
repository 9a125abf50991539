/*
 * Mounts, remounts and unmounts a tmpfs through shell commands, and takes an exit status of 0 as
 * success. The destructor unmounts only what the constructor mounted.
 */
#include "common/testing/ScopedTmpfs.h"

#include <cstdlib>
#include <fstream>

namespace Morvane::Testing {

ScopedTmpfs::ScopedTmpfs(std::filesystem::path folder, const std::string& size, Access access)
    : folder_(std::move(folder))
{
    // A size of "16k" with read-only access gives "size=16k,ro".
    const std::string options = "size=" + size + (access == Access::ReadOnly ? ",ro" : "");
    const std::string mount = "mount -t tmpfs -o " + options + " tmpfs '" + folder_.string() + "' 2>/dev/null";
    mounted_ = std::system(mount.c_str()) == 0;
}

bool ScopedTmpfs::MakeReadOnly()
{
    return mounted_ && std::system(("mount -o remount,ro '" + folder_.string() + "' 2>/dev/null").c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs()
{
    if (mounted_) {
        static_cast<void>(std::system(("umount '" + folder_.string() + "'").c_str()));
    }
}

void FillDisk(const std::filesystem::path& file)
{
    std::ofstream fill(file, std::ios::binary);
    const std::string block(4096, 'x');
    // The stream turns false at the first write that fails, which ends the loop when the disk is
    // full.
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
}

}  // namespace Morvane::Testing
