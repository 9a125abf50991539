/*
 * Copies sleep into a temporary folder and starts it so that the child's /proc exe link names the
 * copy called "listed". In the two other ways a second copy is bind mounted over that path inside
 * the child's own mount namespace and run from there. The constructor polls the link before it
 * returns, so a caller can use the pid as soon as it holds the object. A test asks first whether
 * root and the namespace rights are there.
 */
#include "common/testing/ProgramAtPath.h"

#include "common/testing/ProcessEnd.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace Morvane::Testing {

namespace {

namespace fs = std::filesystem;

// The link /proc/<pid>/exe, empty when it cannot be read.
std::string ImageLink(pid_t pid)
{
    std::error_code error;
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : target.string();
}

// Compares the whole text, since the pid may first show unshare or sh, which the final exec
// replaces. The 2000 sleeps of 5 ms make at least 10 seconds before it throws.
void WaitForImageLink(pid_t pid, const std::string& link)
{
    for (int i = 0; i < 2000; ++i) {
        if (ImageLink(pid) == link) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the program does not run as " + link + " (its image is \"" + ImageLink(pid) + "\")");
}

// The target must not exist yet, as copy_file throws then. Bytes appended behind an ELF image do
// not hinder its run, so the copy still sleeps while its content differs from the listed file.
fs::path CopyOfSleep(const fs::path& to, const char* ownBytes)
{
    fs::copy_file("/usr/bin/sleep", to);
    if (ownBytes != nullptr) {
        std::ofstream(to, std::ios::binary | std::ios::app) << ownBytes;
    }
    fs::permissions(to, fs::perms(0755));
    return to;
}

// Binds one folder over another in a mount namespace of its own, as the runs over the path do;
// nothing when that works.
std::optional<std::string> WhyNoBindMountInANamespace()
{
    const TempDir folder;
    fs::create_directory(folder.Path() / "from");
    fs::create_directory(folder.Path() / "onto");
    ChildProcess probe({"unshare", "--mount", "--propagation", "private", "mount", "--bind",
                        (folder.Path() / "from").string(), (folder.Path() / "onto").string()});
    const auto ended = probe.Wait(std::chrono::seconds(30));
    if (ExitedWith(ended)) {
        return std::nullopt;
    }
    return std::string("needs the right to make a mount namespace and bind mount in it, which root lacks here "
                       "(`unshare --mount ... mount --bind` failed; an unprivileged container?)");
}

}  // namespace

std::optional<std::string> ProgramAtPath::WhyItCannotRun()
{
    if (::geteuid() != 0) {
        return std::string(kNeedsRoot);
    }
    // A static local, so the probe's mounts are tried once and later calls return the same answer;
    // the user id above is read on each call.
    static const std::optional<std::string> why = WhyNoBindMountInANamespace();
    return why;
}

const char* ProgramAtPath::Name() const
{
    switch (run_) {
    case Run::FromThePath: return "from the path";
    case Run::OverThePath: return "over the path";
    case Run::OverThePathItsFileDeleted: return "over the path, its file deleted";
    }
    return "?";
}

void ProgramAtPath::ForEachRun(const std::function<void(const ProgramAtPath&)>& check)
{
    for (const Run run : {Run::FromThePath, Run::OverThePath, Run::OverThePathItsFileDeleted}) {
        check(ProgramAtPath(run));
    }
}

// The member order matters: folder_ is made before path_ copies into it, and child_, declared
// last, is destroyed before the folder is removed.
ProgramAtPath::ProgramAtPath(Run run) : run_(run), path_(CopyOfSleep(folder_.Path() / "listed", nullptr))
{
    if (run == Run::FromThePath) {
        child_ = std::make_unique<ChildProcess>(std::vector<std::string>{path_.string(), "600"});
        WaitForImageLink(Pid(), path_.string());
        return;
    }
    // In the script $0 is "sh", $1 this copy and $2 the listed path. The exec keeps the pid, so
    // Pid() names the sleeping program and not a shell, and a failed mount starts nothing.
    const fs::path own = CopyOfSleep(folder_.Path() / "own", "own bytes");
    // Private mounts (unshare's default), so that the bind mount stays in the child's namespace.
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "mount --bind \"$1\" \"$2\" && exec \"$2\" 600", "sh", own.string(), path_.string()});
    WaitForImageLink(Pid(), path_.string());
    // The file goes only after the first wait has shown that it runs: removed earlier, it might be
    // missing for the mount. The kernel then adds " (deleted)" to the link, which the second wait
    // looks for.
    if (run == Run::OverThePathItsFileDeleted) {
        fs::remove(own);
        WaitForImageLink(Pid(), path_.string() + " (deleted)");
    }
}

}  // namespace Morvane::Testing
