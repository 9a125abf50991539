// The production build steps: the whole backend built from the committed default documents in a
// temporary machine root. Each whole build runs in a child process of its own: the Monitor is one
// per process, the build makes the data folder the current directory, and the core's destructor
// ends the XML library and libcurl for the process.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/Executor.h"
#include "common/testing/ProcessEnd.h"
#include "common/crypto/SettingsKey.h"
#include "common/logging/testing/RecordingLoggingManager.h"
#include "common/testing/SharedCallLog.h"
#include "platform/environment/Environment.h"
#include "common/testing/LogCapture.h"
#include "protection/tests/DriverStandIn.h"
#include "service/windows/BackendCoreArguments.h"
#include "service/windows/Service.h"
#include "service/windows/assembly/Builder.h"
#include "protection/monitor/windows/Monitor.h"
#include "service/windows/assembly/ProductionBuildSteps.h"
#include "service/windows/assembly/UpdateSigningKey.h"
#include "updates/tests/SettingsFolder.h"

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
// The log manager records its calls into `calls`.
struct Host {
    Async::Executor serviceExecutor{"TervalisService"};
    Async::Executor proxyExecutor{"ServiceProxy"};
    std::shared_ptr<Morvane::Testing::SharedCallLog> calls = std::make_shared<Morvane::Testing::SharedCallLog>();

    std::unique_ptr<Tervalis::Windows::Service> Build(ProductionBuildSteps& steps)
    {
        return Builder{}.Build(steps, serviceExecutor, proxyExecutor,
                               std::make_unique<Logging::Testing::RecordingLoggingManager>(calls),
                               std::make_unique<Async::Executor>("Log Collector"));
    }
};

// Builds, starts and stops the service and destroys it with its steps; exits 0. Stops only once
// the "statistics" thread runs, so that the tasks queued there during the build have run, and
// after runFor more. The log manager's calls are logged as "log manager: <call>".
int BuildStartAndStop(bool waitForSession = false, std::chrono::milliseconds runFor = {})
{
    Host host;
    {
        ProductionBuildSteps steps;
        auto service = host.Build(steps);
        Morvane::Testing::ScopedLogCapture started;
        service->Start();
        while (!started.Contains("Executor 'statistics' has started")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (waitForSession) {
            const auto sessionStarted = [&started] {
                const auto messages = started.Messages();
                return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
                    const std::string end = ") started successfully";
                    return message.rfind("Driver session (", 0) == 0 && message.size() > end.size() &&
                           message.compare(message.size() - end.size(), end.size(), end) == 0;
                });
            };
            while (!sessionStarted()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const auto status = Morvane::Testing::RunCommand({VARDENO_DRIVER_SIM_PROGRAM, "status"});
            LOG_INFO << "status: " << nlohmann::json::parse(status.output, nullptr, false).dump();
        }
        std::this_thread::sleep_for(runFor);
        service->Stop();
        service.reset();
    }
    for (const auto& call : host.calls->Calls()) {
        LOG_INFO << "log manager: " << call;
    }
    return 0;
}

// Builds until the build throws; the steps are destroyed with what they made. Exits 0 when the
// build failed and no monitor is left registered, 1 when it succeeded, 2 when a monitor is left.
int BuildExpectingFailure()
{
    Host host;
    try {
        ProductionBuildSteps steps;
        host.Build(steps);
        return 1;
    } catch (const std::exception& error) {
        LOG_INFO << "build failed: " << error.what();
    }
    return Protection::Windows::Monitor::IsAlive() ? 2 : 0;
}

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
        if (standIn_) {
            EXPECT_TRUE(Morvane::Testing::ExitedWith(standIn_->Stop())) << "vardeno_driver_sim serve";
        }
        standIn_.reset();
        DriverStandIn::TearDown();
    }

    // The default "tervalis.xml" with each text replaced (the management port is always 0, a free
    // one), enciphered into the data folder.
    void WriteServiceSettings(const std::vector<std::pair<std::string, std::string>>& replacements = {})
    {
        std::string text = Tervalis::Testing::DefaultDocumentText("tervalis.xml");
        auto all = replacements;
        all.emplace_back("<Port>8080</Port>", "<Port>0</Port>");
        for (const auto& [from, to] : all) {
            const auto at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        }
        Tervalis::Testing::WriteFileBytes(folder_.NativeFile("tervalis.xml"), Tervalis::Testing::EncipherSettings(text));
    }

    // The settings folder's machine root replaces the base fixture's for the whole test.
    SettingsFolder folder_;
    fs::path machineRoot_ = fs::path(std::getenv("MORVANE_ROOT"));
    std::unique_ptr<Morvane::Testing::ChildProcess> standIn_;
};

// The core's executor arguments are of distinct types: an executor handed to the wrong slot (the
// "statistics" one where "telemetry" belongs) does not compile.
static_assert(!std::is_constructible_v<Tervalis::Windows::StatisticsExecutor, Tervalis::Windows::TelemetryExecutor>);
static_assert(!std::is_constructible_v<Tervalis::Windows::TelemetryExecutor, Tervalis::Windows::StatisticsExecutor>);
static_assert(!std::is_constructible_v<Tervalis::Windows::ServiceExecutor, Tervalis::Windows::ServiceProxyExecutor>);

TEST_F(ProductionBuildTest, TheDefaultDocumentsBuildAServiceThatStartsAndStopsAndKeepsTheDefaultFolder)
{
    WriteServiceSettings();
    const ChildRun first = RunInChild(machineRoot_, [] { return BuildStartAndStop(true); });
    ASSERT_EQ(first.exitCode, 0) << Joined(first.lines);
    const std::vector<std::string> ordered{"Initializing Xercesc",
                                           "Initializing Tervalis service",
                                           "Snapshot drive C:\\ has ",
                                           "Snapshot size will be ",
                                           "Failed to validate \"\"; using default recovered files path",
                                           "Files in network shares will be recovered to "
                                           "C:\\ProgramData\\Morvane\\Restored Network Files",
                                           "Initializing Cryptomining Protection component",
                                           "[http] REST http server started successfully at: 127.0.0.1:",
                                           "Tervalis service shutting down",
                                           "Cleaning up common libraries"};
    long previous = -1;
    for (const auto& line : ordered) {
        const long index = first.IndexOf(line);
        EXPECT_GT(index, previous) << line << "\n" << Joined(first.lines);
        previous = index;
    }
    // The subscriptions created and started the session with what the build settled.
    const long statusLine = first.IndexOf("status: ");
    ASSERT_GE(statusLine, 0) << Joined(first.lines);
    const auto status = nlohmann::json::parse(first.lines[statusLine].substr(8), nullptr, false);
    ASSERT_EQ(status["sessions"].size(), 1u) << status.dump();
    const auto& session = status["sessions"][0];
    EXPECT_EQ(session["state"], "started");
    EXPECT_EQ(session["parameters"]["storageVolume"], "C:\\");
    EXPECT_EQ(session["parameters"]["storageSize"], 2048);  // MaxSizeMB, below 10 % of the test drive
    EXPECT_EQ(session["parameters"]["recoveredFilesFolder"], "C:\\ProgramData\\Morvane\\Restored Network Files");
    // Stopped and destroyed, the service holds no session.
    EXPECT_TRUE(Status()["sessions"].empty()) << Status().dump();
    // LOG_INFO of the default document, set once, at its step.
    EXPECT_TRUE(first.Logged("log manager: LoggingManager::SetSeverityFilter 1")) << Joined(first.lines);

    // The folder was saved with the settings: the next start takes it as it is.
    const ChildRun second = RunInChild(machineRoot_, [] { return BuildStartAndStop(); });
    ASSERT_EQ(second.exitCode, 0) << Joined(second.lines);
    EXPECT_EQ(second.IndexOf("Failed to validate"), -1);
    EXPECT_GE(second.IndexOf("Files in network shares will be recovered to "
                             "C:\\ProgramData\\Morvane\\Restored Network Files"),
              0);
}

TEST_F(ProductionBuildTest, SettingsReadAtBuildTimeReachTheirComponents)
{
    const struct {
        std::vector<std::pair<std::string, std::string>> replacements;
        std::vector<std::string> lines;
    } cases[] = {
        {{{"<LogLevel>LOG_INFO</LogLevel>", "<LogLevel>LOG_CRITICAL</LogLevel>"}},
         {"log manager: LoggingManager::SetSeverityFilter 4"}},
        {{{"<LogLevel>LOG_INFO</LogLevel>", "<LogLevel>LOG_WARN</LogLevel>"},
          {"<MaxSizeMB>2048</MaxSizeMB>", "<MaxSizeMB>512</MaxSizeMB>"}},
         {"log manager: LoggingManager::SetSeverityFilter 2", "Snapshot size will be 0.5GB"}},
        {{{"<SizePercent>10</SizePercent>", "<SizePercent>0</SizePercent>"}}, {"Snapshot size will be 0GB"}},
        {{{"<SendTelemetry>false</SendTelemetry>",
           "<SendTelemetry>false</SendTelemetry><TelemetryQuentaConfigPath xsi:type=\"cfg:PathFromEnvVar\">"
           "<SubPath>Quenta\\telemetry.json</SubPath><EnvVar>PROGRAMDATA</EnvVar></TelemetryQuentaConfigPath>"}},
         {"Quenta telemetry config path set at 'C:\\ProgramData\\Quenta\\telemetry.json'"}},
        // An alert client with its sink, a user-action element without children, a plan: built,
        // started and stopped.
        {{{"<AuthFailureAlertIntervalSeconds>",
           "<InterruptAlerter><Address>127.0.0.1</Address><Target>/alerts</Target><Port>9</Port>"
           "<TimeOutSeconds>5</TimeOutSeconds><SendIntervalSeconds>60</SendIntervalSeconds></InterruptAlerter>"
           "<AuthFailureAlertIntervalSeconds>"},
          {"<CleanUpIntervalMinutes>30</CleanUpIntervalMinutes>", ""},
          {"<ActionExpireDurationMinutes>1440</ActionExpireDurationMinutes>", ""},
          {"<LogLevel>", "<PlanId>plan-7</PlanId><LogLevel>"}},
         {"Tervalis service shutting down", "Cleaning up common libraries"}},
    };
    for (const auto& c : cases) {
        WriteServiceSettings(c.replacements);
        const ChildRun run = RunInChild(machineRoot_, [] { return BuildStartAndStop(); });
        ASSERT_EQ(run.exitCode, 0) << Joined(run.lines);
        for (const auto& line : c.lines) {
            EXPECT_TRUE(run.Logged(line)) << line << "\n" << Joined(run.lines);
        }
    }
}

TEST_F(ProductionBuildTest, TimerPeriodsOfZeroAreTakenAsTheirFloorsSoThatNoTimerSpins)
{
    WriteServiceSettings({
        {"<CacheCleanUpIntervalMinutes>30<", "<CacheCleanUpIntervalMinutes>0<"},
        {"<AnalyticsSendingIntervalMinutes>60<", "<AnalyticsSendingIntervalMinutes>0<"},
        {"<GraphUpdateIntervalSeconds>5<", "<GraphUpdateIntervalSeconds>0<"},
        {"<StatisticsSerializationIntervalSeconds>300<", "<StatisticsSerializationIntervalSeconds>0<"},
        {"<TelemetrySendingIntervalSeconds>120<", "<TelemetrySendingIntervalSeconds>0<"},
        {"<IntervalMinutes>240<", "<IntervalMinutes>0<"},
        {"<CleanUpIntervalMinutes>30<", "<CleanUpIntervalMinutes>0<"},
        {"<FileInfoTTLHours>24<", "<FileInfoTTLHours>4294967295<"},
    });
    const ChildRun run = RunInChild(machineRoot_, [] { return BuildStartAndStop(false, std::chrono::milliseconds(2500)); });
    ASSERT_EQ(run.exitCode, 0) << Joined(run.lines);
    for (const char* line : {"CacheCleanUpIntervalMinutes of 0 taken as 1 minute",
                             "AnalyticsSendingIntervalMinutes of 0 taken as 1 minute",
                             "GraphUpdateIntervalSeconds of 0 taken as 1 s",
                             "StatisticsSerializationIntervalSeconds of 0 taken as 1 s",
                             "TelemetrySendingIntervalSeconds of 0 taken as 1 s",
                             "Updates/IntervalMinutes of 0 taken as 5 s",
                             "CleanUpIntervalMinutes of 0 taken as 1 minute",
                             "FileInfoTTLHours of 4294967295 exceeds the largest duration; "
                             "taken as 9223372036854775807 ns"}) {
        EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), line), 1) << line << "\n" << Joined(run.lines);
    }
    // 2.5 s at the floor of 1 s: a few saves at most, where a period of 0 makes thousands.
    const auto saves = std::count(run.lines.begin(), run.lines.end(), "Statistics serialization timer expired...");
    EXPECT_GE(saves, 1);
    EXPECT_LE(saves, 4) << Joined(run.lines);
}

// A bad update-signing key refuses the updates, not the service: the build completes and starts,
// with an error line when updates are on and one warning when they are off.
TEST_F(ProductionBuildTest, AnUnusableUpdateSigningKeyRefusesTheUpdatesAndTheServiceRunsAndProtects)
{
    namespace Registry = Platform::Registry;
    ASSERT_EQ(Registry::PutString(Registry::LocalMachine(), SettingsKeyRegistryKey, UpdateSigningKeyValueName,
                                  L"garbage"),
              Platform::Error::Success);
    const std::string refusal = "the registry value \"UpdateSigningKey\" of "
                                "HKLM\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService holds no "
                                "public key in PEM form (16 bytes)";
    for (const bool enabled : {false, true}) {
        WriteServiceSettings({{"<Enabled>false</Enabled>\n    <IntervalMinutes>",
                               std::string("<Enabled>") + (enabled ? "true" : "false") +
                                   "</Enabled>\n    <IntervalMinutes>"}});
        const ChildRun run = RunInChild(machineRoot_, [] { return BuildStartAndStop(true); });
        ASSERT_EQ(run.exitCode, 0) << Joined(run.lines);
        EXPECT_GE(run.IndexOf("[http] REST http server started successfully at: 127.0.0.1:"), 0) << Joined(run.lines);
        const long status = run.IndexOf("status: ");
        ASSERT_GE(status, 0) << Joined(run.lines);
        EXPECT_EQ(nlohmann::json::parse(run.lines[status].substr(8))["sessions"][0]["state"], "started");
        EXPECT_EQ(run.Logged("Updates are refused: " + refusal), enabled) << Joined(run.lines);
        EXPECT_EQ(run.Logged("Updates are switched off; switched on, they would be refused: " + refusal), !enabled)
            << Joined(run.lines);
        EXPECT_EQ(run.IndexOf("uncaught"), -1) << Joined(run.lines);
    }
}

// How often the statistics file holds the file-protection settings event.
std::size_t FileProtectionSettingsEvents(const fs::path& statisticsFile)
{
    std::ifstream in(statisticsFile);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t count = 0;
    for (auto at = text.find("FILE_PROTECTION"); at != std::string::npos; at = text.find("FILE_PROTECTION", at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ProductionBuildTest, AFirstSettingsEventOnlyWithProtectionEnabledAndNoEventsYet)
{
    const fs::path statistics = folder_.NativePath() / "Statistics" / "statistics.xml";
    const struct {
        const char* name;
        bool enabled;
        bool freshStatistics;
        std::size_t events;
    } cases[] = {
        {"enabled, no events yet", true, true, 1},
        {"enabled, events kept from the last run", true, false, 1},
        {"disabled", false, true, 0},
    };
    for (const auto& c : cases) {
        if (c.freshStatistics) {
            fs::remove(statistics);
        }
        if (c.enabled) {
            WriteServiceSettings();
        } else {
            WriteServiceSettings({{"<Enabled>true</Enabled>", "<Enabled>false</Enabled>"}});
        }
        const ChildRun run = RunInChild(machineRoot_, [] { return BuildStartAndStop(); });
        ASSERT_EQ(run.exitCode, 0) << c.name << "\n" << Joined(run.lines);
        EXPECT_EQ(FileProtectionSettingsEvents(statistics), c.events) << c.name;
    }
}

TEST_F(ProductionBuildTest, AFailedBuildLeavesNothingBuilt)
{
    namespace Registry = Platform::Registry;
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::vector<std::string> lines;
    } cases[] = {
        {"data folder missing", [this] { fs::rename(folder_.NativePath(), machineRoot_ / "moved"); },
         [this] { fs::rename(machineRoot_ / "moved", folder_.NativePath()); },
         {"Exception: Failed to initialize paths", "build failed: Failed to initialize paths"}},
        {"service settings unusable",
         [this] {
             fs::remove(folder_.NativeFile(".backup/tervalis.xml"));
             Tervalis::Testing::WriteFileBytes(folder_.NativeFile("tervalis.xml"), "broken");
         },
         [this] { fs::copy_file(fs::path(MORVANE_SETTINGS_FALLBACKS) / "tervalis.xml",
                                folder_.NativeFile(".backup/tervalis.xml")); },
         {"Config file resilience failed: Tervalis", "build failed: Failed to recover configuration file"}},
        // Before the monitor: the snapshot drive's space.
        {"snapshot drive unknown", [] { Platform::Environment::SetVariable(L"SYSTEMROOT", L"Q:\\Windows"); },
         [] { Platform::Environment::SetVariable(L"SYSTEMROOT", std::nullopt); },
         {"Exception: Failed to get disk free space", "build failed: Failed to get disk free space"}},
    };
    for (const auto& c : cases) {
        WriteServiceSettings();
        c.arrange();
        const ChildRun run = RunInChild(machineRoot_, BuildExpectingFailure);
        c.undo();
        EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << Joined(run.lines);
        for (const auto& line : c.lines) {
            EXPECT_TRUE(run.Logged(line)) << c.name << ": " << line << "\n" << Joined(run.lines);
        }
        EXPECT_EQ(run.IndexOf("Initializing Cryptomining"), -1) << c.name;
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
