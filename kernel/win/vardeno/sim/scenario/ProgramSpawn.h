#pragma once

// Starts a scenario's program as a child of the calling process: from an absolute program path
// with its arguments, the standard streams on /dev/null, the default signal dispositions and no
// signal blocked, in a session of its own, and, for a scenario process of the stand-in's own
// program, its control socket as descriptor 3. The child is killed (SIGKILL) when the thread
// that started it ends, however its process ends (kill -9 included): the kernel's parent-death
// signal, which follows the starting thread, not its process. So a child that must outlive the
// thread that wants it is started on a SpawningThread.
//
//   SpawningThread spawner;   // lives as long as the children may
//   pid_t pid = spawner.Spawn("/usr/bin/sleep", {"3600"}, std::nullopt);

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace Morvane::Platform::DriverSim::Scenario {

// The child's pid; StepFailure when the program is not an absolute path to an executable file
// or the start fails (the program could not be run included).
pid_t SpawnProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   std::optional<int> controlFd);

// A thread of its own that starts programs (SpawnProgram) for whoever asks, one at a time, and
// lives until the object is destroyed, so that their children live as long as it does.
class SpawningThread {
public:
    SpawningThread();
    ~SpawningThread();
    SpawningThread(const SpawningThread&) = delete;
    SpawningThread& operator=(const SpawningThread&) = delete;

    // SpawnProgram on the thread: its pid, or its StepFailure.
    pid_t Spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                std::optional<int> controlFd);

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace Morvane::Platform::DriverSim::Scenario
