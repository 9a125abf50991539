#pragma once

// Test helper (needs root): a running program whose image path names a program file, run in one
// of three ways: the file at the path itself; another program of its own run over that path, as
// any user can in a mount namespace of its own (`unshare -m`, a bind mount of its program over
// the path, then run from there); or the same with its own program file deleted once it runs.
// Seen from here, /proc/PID/exe names the path in each case (marked " (deleted)" in the last).
//
//   ProgramAtPath program(ProgramAtPath::Run::OverThePath);
//   program.Path();   // <temporary folder>/listed, a copy of sleep
//   program.Pid();    // runs <temporary folder>/own (sleep with bytes of its own) as that path

#include "common/testing/ChildProcess.h"
#include "common/testing/TempDir.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace Morvane::Testing {

class ProgramAtPath {
public:
    enum class Run { FromThePath, OverThePath, OverThePathItsFileDeleted };
    static constexpr Run kEveryRun[] = {Run::FromThePath, Run::OverThePath, Run::OverThePathItsFileDeleted};
    static const char* Name(Run run);

    // Throws when the program does not run as the path within 10 s.
    explicit ProgramAtPath(Run run);

    const std::filesystem::path& Path() const { return path_; }
    pid_t Pid() const { return child_->Pid(); }

private:
    TempDir folder_;
    std::filesystem::path path_;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace Morvane::Testing
