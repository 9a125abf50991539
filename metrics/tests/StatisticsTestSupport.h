#pragma once

// Shared pieces of the metrics tests: a machine root with the data folder's "Statistics"
// folder, the statistics file's two paths, an executor run on its own thread and a lowered
// file-size limit that makes saves fail.

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "common/async/Executor.h"
#include "common/testing/ScopedMachineRoot.h"

namespace Morvane::Dravik::Tervalis::Metrics::Testing {

inline const std::wstring DataFolder = L"C:\\ProgramData\\Tervalis";
inline const std::wstring StatisticsFile = DataFolder + L"\\Statistics\\statistics.xml";

// The machine root, with or without the "Statistics" folder.
class StatisticsFolder {
public:
    explicit StatisticsFolder(bool create = true)
    {
        std::filesystem::create_directories(create ? Folder() : Folder().parent_path());
    }
    std::filesystem::path Folder() const
    {
        return root_.Path() / "drives" / "C" / "ProgramData" / "Tervalis" / "Statistics";
    }
    std::filesystem::path File() const { return Folder() / "statistics.xml"; }

private:
    Morvane::Testing::ScopedMachineRoot root_;
};

// The "statistics" executor, run on a thread of its own until the object ends.
class RunningExecutor {
public:
    RunningExecutor() : thread_([this] { executor_.Run(); }) {}
    ~RunningExecutor()
    {
        executor_.Stop();
        thread_.join();
    }
    Async::Executor& Executor() { return executor_; }
    // Returns once every task posted before the call has run.
    void Drain()
    {
        std::promise<void> done;
        executor_.Post([&done] { done.set_value(); });
        done.get_future().wait();
    }

private:
    Async::Executor executor_{"statistics"};
    std::thread thread_;
};

// Lowers the file-size limit of this process for its life; writes beyond it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lowered = previous_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics::Testing
