#pragma once

// Test helper: the process's current folder, put back when the object ends. A test that changes
// it (or calls code that does, as the service's start makes its data folder current) holds one,
// so that the tests after it in the same program do not run in its folder, which may be gone.
//
//   Morvane::Testing::ScopedCurrentFolder current;                 // kept as it is
//   Morvane::Testing::ScopedCurrentFolder current(root.Path());    // changed to the folder

#include <filesystem>

namespace Morvane::Testing {

class ScopedCurrentFolder {
public:
    ScopedCurrentFolder() : previous_(std::filesystem::current_path()) {}
    explicit ScopedCurrentFolder(const std::filesystem::path& folder) : ScopedCurrentFolder()
    {
        std::filesystem::current_path(folder);
    }
    ~ScopedCurrentFolder() { std::filesystem::current_path(previous_); }
    ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
    ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

private:
    std::filesystem::path previous_;
};

}  // namespace Morvane::Testing
