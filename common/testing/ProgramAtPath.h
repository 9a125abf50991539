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
//
//   if (const auto why = ProgramAtPath::WhyItCannotRun()) GTEST_SKIP() << *why;
//   ProgramAtPath::ForEachRun([](const ProgramAtPath& program) { ... program.IsTheFile() ... });

#include "common/testing/ChildProcess.h"
#include "common/testing/TempDir.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Morvane::Testing {

class ProgramAtPath {
public:
    enum class Run { FromThePath, OverThePath, OverThePathItsFileDeleted };
    static constexpr const char* kNeedsRoot = "needs root (a mount namespace and a bind mount)";

    // Why the program cannot be run each way here, for a test's skip: not root, or root without
    // the right to make a mount namespace and bind mount in it (an unprivileged container).
    // Nothing when it can; asked once a test program.
    static std::optional<std::string> WhyItCannotRun();

    // Throws when the program does not run as the path within 10 s.
    explicit ProgramAtPath(Run run);
    // Calls `check` with the program run each way in turn, each ended before the next starts.
    static void ForEachRun(const std::function<void(const ProgramAtPath&)>& check);

    const std::filesystem::path& Path() const { return path_; }
    pid_t Pid() const { return child_->Pid(); }
    // Whether it is the file at the path (run from it), and how it was run, for messages.
    bool IsTheFile() const { return run_ == Run::FromThePath; }
    const char* Name() const;

private:
    Run run_;
    TempDir folder_;
    std::filesystem::path path_;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace Morvane::Testing
