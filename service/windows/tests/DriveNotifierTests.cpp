/*
 * Runs a DriveNotifier on a real executor over a fake list of volumes and checks which drives it
 * reports as added or removed. A test fills FakeVolumes, calls Scan, which starts the enumeration
 * and drains the executor, and compares the paths that the callbacks wrote to the shared Reports.
 * The notifier remembers its drives from one scan to the next, so the expected events depend on
 * the scans before. The fakes have no locks: a test changes them only while no scan is running.
 */
#include "service/windows/DriveNotifier.h"

#include "common/async/Executor.h"
#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "platform/errors/Win32Error.h"
#include "platform/volumes/VolumeProbe.h"
#include "protection/testing/RecordingSession.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

using namespace Morvane::Dravik;
using namespace Morvane::Dravik::Tervalis;
using Morvane::Testing::ScopedLogCapture;
namespace DriveType = Morvane::Platform::Volumes::DriveType;

namespace {

class FakeVolumes final : public VolumeSourceInterface {
public:
    std::optional<std::vector<VolumeMountPaths>> ListVolumes(std::uint32_t& error) override
    {
        // The error is written on success too, as 0. The missing value keeps a failed listing
        // apart from a machine without volumes, which gives an empty list.
        error = listError;
        if (listError != 0) {
            return std::nullopt;
        }
        return volumes;
    }
    std::uint32_t DriveType(const std::wstring& path) override
    {
        // Recorded before the lookup, so that a test can see which paths were asked about, known
        // or not.
        queried.push_back(path);
        const auto found = types.find(path);
        // Before :: only namespaces and types are looked up, so the method of the same name does
        // not hide the alias DriveType. A path that the test has not listed counts as having no
        // root.
        return found == types.end() ? DriveType::NoRootDir : found->second;
    }

    std::vector<VolumeMountPaths> volumes;
    std::map<std::wstring, std::uint32_t> types;
    std::uint32_t listError = 0;
    std::vector<std::wstring> queried;
};

// The notifier's executor, run by a thread of the test; Drain waits until the tasks posted so
// far have run.
class ExecutorThread {
public:
    // The executor is built before the thread that runs it, although it is declared further down:
    // thread_ must stay the last member.
    ExecutorThread() : thread_([this] { executor.Run(); }) {}
    ~ExecutorThread()
    {
        // Run returns only after Stop, so joining first would wait forever.
        executor.Stop();
        thread_.join();
    }
    void Drain()
    {
        std::promise<void> done;
        executor.Post([&done] { done.set_value(); });
        done.get_future().wait();
    }
    Async::Executor executor{"TervalisService"};

private:
    std::thread thread_;
};

struct Reports {
    std::vector<std::wstring> events;  // "+C:\" for an added drive, "-C:\" for a removed one
};

class DriveNotifierTest : public ::testing::Test {
protected:
    std::unique_ptr<Windows::DriveNotifier> MakeNotifier(bool removableDriveProtection)
    {
        // The session and the volumes are shared with the fixture, so a test can change them after
        // the notifier has been made.
        auto notifier = std::make_unique<Windows::DriveNotifier>(executor.executor, session, removableDriveProtection, volumes);
        notifier->driveAddedCallback = [this](const std::wstring& path) { reports.events.push_back(L"+" + path); };
        notifier->driveRemovedCallback = [this](const std::wstring& path) { reports.events.push_back(L"-" + path); };
        return notifier;
    }
    // Scans and returns what the scan reported.
    std::vector<std::wstring> Scan(Windows::DriveNotifier& notifier)
    {
        // Cleared first, so the result holds this scan's events only. They are read after Drain,
        // when the callbacks have finished on the executor's thread.
        reports.events.clear();
        notifier.EnumerateVolumes();
        executor.Drain();
        return reports.events;
    }
    void Machine(std::vector<VolumeMountPaths> list) { volumes->volumes = std::move(list); }

    ExecutorThread executor;
    std::shared_ptr<Protection::Testing::RecordingSession> session =
        std::make_shared<Protection::Testing::RecordingSession>();
    std::shared_ptr<FakeVolumes> volumes = std::make_shared<FakeVolumes>();
    Reports reports;
};

using Events = std::vector<std::wstring>;

}  // namespace

TEST_F(DriveNotifierTest, ReportsTheFixedDrivesAddedFirstAndThenOnlyTheDifference)
{
    volumes->types = {{L"C:\\", DriveType::Fixed}, {L"D:\\", DriveType::Fixed}, {L"C:\\Mount\\Data\\", DriveType::Fixed},
                      {L"N:\\", DriveType::Remote}, {L"R:\\", DriveType::CdRom}};
    Machine({{L"\\\\?\\Volume{8-1}\\", {L"D:\\", L"C:\\"}, 0},
             {L"\\\\?\\Volume{8-2}\\", {L"C:\\Mount\\Data\\"}, 0},
             {L"\\\\?\\Volume{0-40}\\", {L"N:\\", L"R:\\"}, 0}});
    auto notifier = MakeNotifier(false);
    ScopedLogCapture log;
    EXPECT_EQ(Scan(*notifier), (Events{L"+C:\\", L"+C:\\Mount\\Data\\", L"+D:\\"}));
    EXPECT_TRUE(log.Contains("Found fixed drive: C:\\Mount\\Data\\"));
    EXPECT_TRUE(log.Contains("Volume \\\\?\\Volume{8-1}\\ contains \"D:\\\""));
    EXPECT_EQ(log.SeverityOf("Volume \\\\?\\Volume{8-1}\\ contains \"D:\\\""), Logging::Severity::Debug);
    EXPECT_FALSE(log.ContainsSubstring("N:\\ ("));

    EXPECT_EQ(Scan(*notifier), Events{});

    Machine({{L"\\\\?\\Volume{8-1}\\", {L"C:\\", L"E:\\"}, 0}});
    volumes->types[L"E:\\"] = DriveType::Fixed;
    EXPECT_EQ(Scan(*notifier), (Events{L"+E:\\", L"-C:\\Mount\\Data\\", L"-D:\\"}));
}

TEST_F(DriveNotifierTest, MonitorsRemovableDrivesOnlyWithRemovableDriveProtection)
{
    volumes->types = {{L"C:\\", DriveType::Fixed}, {L"E:\\", DriveType::Removable}};
    Machine({{L"fixed", {L"C:\\"}, 0}, {L"stick", {L"E:\\"}, 0}});
    struct Case {
        bool protection;
        const char* line;
        Events plugged;
    };
    const Case cases[] = {
        {false, "Found removable drive: E:\\ (should not be monitored)", {L"+C:\\"}},
        {true, "Found removable drive: E:\\ (should be monitored)", {L"+C:\\", L"+E:\\"}},
    };
    for (const auto& item : cases) {
        Machine({{L"fixed", {L"C:\\"}, 0}, {L"stick", {L"E:\\"}, 0}});
        auto notifier = MakeNotifier(item.protection);
        ScopedLogCapture log;
        EXPECT_EQ(Scan(*notifier), item.plugged) << item.line;
        EXPECT_EQ(log.SeverityOf(item.line), Logging::Severity::Info) << item.line;

        Machine({{L"fixed", {L"C:\\"}, 0}});
        // Without protection the stick was never taken up, so pulling it out is no removal either.
        EXPECT_EQ(Scan(*notifier), item.protection ? Events{L"-E:\\"} : Events{}) << item.line;
        EXPECT_EQ(Scan(*notifier), Events{}) << item.line;
    }
}

TEST_F(DriveNotifierTest, ScansNothingWithoutADriverSession)
{
    volumes->types = {{L"C:\\", DriveType::Fixed}};
    Machine({{L"v", {L"C:\\"}, 0}});
    session->created = false;
    auto notifier = MakeNotifier(false);
    ScopedLogCapture log;
    EXPECT_EQ(Scan(*notifier), Events{});
    EXPECT_EQ(log.SeverityOf("Skipping enumeration of volumes. Session is not created."), Logging::Severity::Warning);
    // The scan ends before a drive type is asked for.
    EXPECT_TRUE(volumes->queried.empty());

    // The same notifier is used again: the session is checked at each scan, and the skipped one
    // has left nothing behind.
    session->created = true;
    EXPECT_EQ(Scan(*notifier), Events{L"+C:\\"});
}

TEST_F(DriveNotifierTest, KeepsItsDrivesWhenTheVolumesCannotBeListed)
{
    volumes->types = {{L"C:\\", DriveType::Fixed}, {L"D:\\", DriveType::Fixed}};
    Machine({{L"v", {L"C:\\", L"D:\\"}, 0}});
    auto notifier = MakeNotifier(false);
    EXPECT_EQ(Scan(*notifier), (Events{L"+C:\\", L"+D:\\"}));

    // If the failure were taken for an empty list, both drives would be reported as removed here
    // and as added again after the recovery.
    volumes->listError = Morvane::Platform::Error::NoMoreFiles;
    ScopedLogCapture log;
    EXPECT_EQ(Scan(*notifier), Events{});
    EXPECT_TRUE(log.ContainsSubstring("(Win32 error code = 18)"));

    volumes->listError = 0;
    EXPECT_EQ(Scan(*notifier), Events{});
}

TEST_F(DriveNotifierTest, LeavesOutVolumesWhosePathsCannotBeReadAndEmptyPaths)
{
    volumes->types = {{L"C:\\", DriveType::Fixed}, {L"D:\\", DriveType::Fixed}};
    Machine({{L"system", {L"C:\\"}, 0}, {L"data", {L"D:\\", L""}, 0}});
    auto notifier = MakeNotifier(false);
    EXPECT_EQ(Scan(*notifier), (Events{L"+C:\\", L"+D:\\"}));
    // The empty path is dropped before its type is queried, not merely left out of the events.
    EXPECT_EQ(std::count(volumes->queried.begin(), volumes->queried.end(), L""), 0);

    Machine({{L"system", {L"C:\\"}, 0}, {L"data", {}, Morvane::Platform::Error::AccessDenied}});
    ScopedLogCapture log;
    EXPECT_EQ(Scan(*notifier), Events{L"-D:\\"});
    EXPECT_EQ(log.SeverityOf("Couldn't find volume path names for data: Access is denied. (Win32 error code = 5)"),
              Logging::Severity::Warning);
}

TEST_F(DriveNotifierTest, SkipsEmptyCallbacks)
{
    volumes->types = {{L"C:\\", DriveType::Fixed}};
    Machine({{L"v", {L"C:\\"}, 0}});
    auto notifier = MakeNotifier(false);
    // Calling an empty std::function throws std::bad_function_call, so the notifier has to test
    // each callback before it uses it.
    notifier->driveAddedCallback = nullptr;
    notifier->driveRemovedCallback = nullptr;
    EXPECT_EQ(Scan(*notifier), Events{});
    // An empty list without an error is a real result: the drive is gone, which leads to the empty
    // removal callback.
    Machine({});
    EXPECT_EQ(Scan(*notifier), Events{});
}

TEST_F(DriveNotifierTest, ANotifierDestroyedBeforeItsTaskRunsReportsNothing)
{
    volumes->types = {{L"C:\\", DriveType::Fixed}};
    Machine({{L"v", {L"C:\\"}, 0}});
    auto notifier = MakeNotifier(false);
    std::promise<void> release;
    // Holds the executor's only thread, so the scan's task is sure to be still queued when the
    // notifier is destroyed. The shared future makes the lambda copyable.
    executor.executor.Post([waited = release.get_future().share()] { waited.wait(); });
    notifier->EnumerateVolumes();
    notifier.reset();
    release.set_value();
    // Once this returns, the scan's task has had its turn, so the missing events mean that it did
    // nothing.
    executor.Drain();
    EXPECT_EQ(reports.events, Events{});
}
