#include "common/testing/LauncherThatExecs.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace Morvane::Testing {

namespace {

namespace fs = std::filesystem;

// The image link of the process, or of its first thread that shows one; empty when none does.
fs::path ImageOf(pid_t pid)
{
    const fs::path folder = "/proc/" + std::to_string(pid);
    std::error_code error;
    if (const fs::path image = fs::read_symlink(folder / "exe", error); !error) {
        return image;
    }
    for (const auto& thread : fs::directory_iterator(folder / "task", error)) {
        if (const fs::path image = fs::read_symlink(thread.path() / "exe", error); !error) {
            return image;
        }
    }
    return {};
}

// Until the process runs `image` (and, when asked, its own image link is gone with its main thread).
void WaitForImage(pid_t pid, const fs::path& image, bool mainThreadEnded)
{
    const fs::path link = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 2000; ++i) {
        std::error_code error;
        const bool shown = !fs::read_symlink(link, error).empty() && !error;
        if (ImageOf(pid) == image && shown != mainThreadEnded) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("the process does not run " + image.string() + " (it runs \"" + ImageOf(pid).string() + "\")");
}

fs::path CopyOf(const fs::path& program, const fs::path& to)
{
    fs::copy_file(program, to);
    fs::permissions(to, fs::perms(0755));
    return to;
}

// Python's main thread ends (pthread_exit through ctypes, which lets the interpreter lock go)
// while a thread it started sleeps.
constexpr const char* kMainThreadEnds =
    "import ctypes, threading, time\n"
    "threading.Thread(target=time.sleep, args=(600,)).start()\n"
    "ctypes.CDLL(None).pthread_exit(None)\n";

}  // namespace

LauncherThatExecs::LauncherThatExecs(Into into)
    : into_(into), path_(CopyOf("/usr/bin/dash", folder_.Path() / "launcher"))
{
    if (into == Into::Sleep) {
        program_ = CopyOf("/usr/bin/sleep", folder_.Path() / "other");
    } else {
        program_ = fs::canonical(kPython);
    }
    const fs::path told = folder_.Path() / "exec";
    const std::string then = into == Into::Sleep ? "exec \"$2\" 600" : "exec \"$2\" -c \"$3\"";
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        path_.string(), "-c", "while [ ! -e \"$1\" ]; do /usr/bin/sleep 0.01; done; " + then, "launcher",
        told.string(), into == Into::Sleep ? program_.string() : std::string(kPython), kMainThreadEnds});
    WaitForImage(Pid(), path_, false);
}

void LauncherThatExecs::Exec()
{
    std::ofstream(folder_.Path() / "exec").put('\n');
    WaitForImage(Pid(), program_, into_ == Into::MainThreadEnded);
}

}  // namespace Morvane::Testing
