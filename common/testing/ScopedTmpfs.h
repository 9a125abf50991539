#pragma once

// A small memory file system mounted on an existing folder while the object lives: a disk that
// fills up on demand. Mounting needs root; a test skips when it is not mounted.
//
//   ScopedTmpfs small(folder, "16k");
//   if (!small.Mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
//   ScopedTmpfs locked(folder, "16k", ScopedTmpfs::Access::ReadOnly);  // refuses even root's writes
//   ScopedTmpfs filled(folder, "16m");  ...copy files in...  filled.MakeReadOnly();

#include <filesystem>
#include <string>

namespace Morvane::Testing {

class ScopedTmpfs {
public:
    enum class Access { ReadWrite, ReadOnly };
    ScopedTmpfs(std::filesystem::path folder, const std::string& size, Access access = Access::ReadWrite);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool Mounted() const { return mounted_; }
    // Mounts it again read-only, with what it holds; false when that fails.
    bool MakeReadOnly();

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
};

// Fills the file system that holds the folder: one file written until the disk refuses more.
void FillDisk(const std::filesystem::path& file);

}  // namespace Morvane::Testing
