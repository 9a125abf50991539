// The production build steps: the whole backend built from the committed default documents in a
// temporary machine root. Each whole build runs in a child process of its own: the Monitor is one
// per process, the build makes the data folder the current directory, and the core's destructor
// ends the XML library and libcurl for the process.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/async/Executor.h"
#include "common/logging/testing/RecordingLoggingManager.h"
#include "common/testing/LogCapture.h"
#include "protection/tests/DriverStandIn.h"
#include "service/windows/Service.h"
#include "service/windows/assembly/Builder.h"
#include "service/windows/assembly/ProductionBuildSteps.h"
#include "updates/tests/SettingsFolder.h"

// After the settings types, whose level names the log macros would replace.
#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {
namespace {

namespace fs = std::filesystem;
using Tervalis::Testing::SettingsFolder;

// What a child reports: its exit code and the messages it logged, in order.
struct ChildRun {
    int exitCode = -1;
    std::vector<std::string> lines;

    bool Logged(const std::string& line) const
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The position of the first line that starts with the text, or -1.
    long IndexOf(const std::string& start) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind(start, 0) == 0) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
};

// Runs the body in a forked child that captures the process log into a file of the machine
// root; the body's result is the child's exit code. An exception leaving the body is logged as
// "uncaught: <text>" and exits 90.
ChildRun RunInChild(const fs::path& root, const std::function<int()>& body)
{
    const fs::path logFile = root / "child.log";
    fs::remove(logFile);
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 0;
        {
            Morvane::Testing::ScopedLogCapture capture;
            try {
                code = body();
            } catch (const std::exception& error) {
                LOG_ERROR << "uncaught: " << error.what();
                code = 90;
            }
            std::ofstream out(logFile);
            for (const auto& message : capture.Messages()) {
                out << message << '\n';
            }
        }
        ::_exit(code);
    }
    ChildRun run;
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "no child";
        return run;
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(logFile);
    for (std::string line; std::getline(in, line);) {
        run.lines.push_back(line);
    }
    return run;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The host's side of a build: its two executors and the build of the service object.
struct Host {
    Async::Executor serviceExecutor{"TervalisService"};
    Async::Executor proxyExecutor{"ServiceProxy"};

    std::unique_ptr<Tervalis::Windows::Service> Build(ProductionBuildSteps& steps)
    {
        return Builder{}.Build(steps, serviceExecutor, proxyExecutor,
                               std::make_unique<Logging::Testing::RecordingLoggingManager>(),
                               std::make_unique<Async::Executor>("Log Collector"));
    }
};

// A data folder with the fall-back documents installed, in a machine root where the driver
// stand-in serves and the driver API library is registered for the delay-load hooks.
class ProductionBuildTest : public Protection::Testing::DriverStandIn {
protected:
    void SetUp() override
    {
        DriverStandIn::SetUp();
        RegisterLibrary(VARDENO_DRIVER_API_LIBRARY);
        standIn_ = std::make_unique<Morvane::Testing::ChildProcess>(
            std::vector<std::string>{VARDENO_DRIVER_SIM_PROGRAM, "serve"});
        const auto endpoint = machineRoot_ / "run" / "VardenoDriverSim";
        for (int i = 0; i < 1000 && !fs::exists(endpoint); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fs::exists(endpoint));
    }
    void TearDown() override
    {
        standIn_.reset();
        DriverStandIn::TearDown();
    }

    // The settings folder's machine root replaces the base fixture's for the whole test.
    SettingsFolder folder_;
    fs::path machineRoot_ = fs::path(std::getenv("MORVANE_ROOT"));
    std::unique_ptr<Morvane::Testing::ChildProcess> standIn_;
};

TEST_F(ProductionBuildTest, TheDefaultDocumentsBuildAServiceThatStartsAndStops)
{
    const ChildRun run = RunInChild(machineRoot_, [] {
        Host host;
        ProductionBuildSteps steps;
        auto service = host.Build(steps);
        if (!service) {
            return 2;
        }
        service->Start();
        service->Stop();
        service.reset();
        return 0;
    });
    ASSERT_EQ(run.exitCode, 0) << Joined(run.lines);
    const std::vector<std::string> ordered{"Initializing Xercesc",
                                           "Initializing Tervalis service",
                                           "Snapshot drive C:\\ has ",
                                           "Snapshot size will be ",
                                           "Failed to validate \"\"; using default recovered files path",
                                           "Files in network shares will be recovered to "
                                           "C:\\ProgramData\\Morvane\\Restored Network Files",
                                           "Initializing Cryptomining Protection component",
                                           "Tervalis service shutting down",
                                           "Cleaning up common libraries"};
    long previous = -1;
    for (const auto& line : ordered) {
        const long index = run.IndexOf(line);
        EXPECT_GT(index, previous) << line << "\n" << Joined(run.lines);
        previous = index;
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
