#pragma once

// Test helper: a launcher (a copy of `dash` at a path of its own, as an administrator lists a
// trusted shell) that runs until told, then execs another program in the same process: the pid
// and the start time stay, the image changes. The other program is a copy of `sleep` at a path
// of its own, or the system's python3 with its main thread ended while another thread runs (the
// kernel then shows the image only through the running thread: /proc/<pid>/task/<tid>/exe).
//
//   LauncherThatExecs launcher(LauncherThatExecs::Into::Sleep);
//   launcher.Path();     // <temporary folder>/launcher, the running image until Exec
//   launcher.Exec();     // returns once the process runs the other program (throws after 10 s)
//   launcher.Program();  // <temporary folder>/other, or /usr/bin/python3.11

#include "common/testing/ChildProcess.h"
#include "common/testing/TempDir.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace Morvane::Testing {

class LauncherThatExecs {
public:
    enum class Into { Sleep, MainThreadEnded };
    static constexpr const char* kPython = "/usr/bin/python3";

    // Throws when the launcher does not run within 10 s.
    explicit LauncherThatExecs(Into into);

    const std::filesystem::path& Path() const { return path_; }
    pid_t Pid() const { return child_->Pid(); }
    void Exec();
    // The program's file that runs after Exec (the link followed).
    const std::filesystem::path& Program() const { return program_; }

private:
    Into into_;
    TempDir folder_;
    std::filesystem::path path_;
    std::filesystem::path program_;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace Morvane::Testing
