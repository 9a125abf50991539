// The file restoration over the real driver API library and the driver stand-in: a process
// changes real files, the restoration lists them, restores them through the driver and follows
// the driver's per-file results.

#include "restoration/restore/FileRestoration.h"

#include "common/async/testing/ManualExecutor.h"
#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/time/testing/ManualClock.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"
#include "protection/driver/VardenoAPI.h"
#include "protection/session/Session.h"
#include "protection/tests/DriverStandIn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace Morvane::Dravik::Tervalis;
namespace Async = Morvane::Dravik::Async;
namespace Common = Morvane::Dravik::Common;
namespace Sim = Morvane::Platform::DriverSim;
namespace Fs = Morvane::Platform::Fs;
using Morvane::Testing::ReadFileText;

namespace {

// The monitor's part: each restoration notification of the library goes to the handler.
std::mutex handlerLock;
std::function<void(std::wstring, std::wstring, std::uint64_t, std::uint32_t)> restoreHandler;

void OnFileRestore(const char16_t* path, const char16_t* restoredPath, std::uint64_t processId, std::uint32_t result)
{
    std::lock_guard lock(handlerLock);
    if (restoreHandler) {
        restoreHandler(Morvane::Platform::Text::Utf16ToWide(path), Morvane::Platform::Text::Utf16ToWide(restoredPath),
                       processId, result);
    }
}

class RestorationThroughStandInTest : public Protection::Testing::DriverStandIn {
protected:
    void SetUp() override
    {
        Protection::Testing::DriverStandIn::SetUp();
        std::filesystem::create_directories(root_.Path() / "drives" / "C" / "Data");
        ServeInProcessWithSession(VARDENO_DRIVER_API_LIBRARY, OnFileRestore, L"C:\\ProgramData\\Recovered");

        process_.internalId = Common::ProcessID<Common::InternalTag>(static_cast<std::uint64_t>(changer_.Pid()));
        process_.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(changer_.Pid()));
        process_.imagePath = L"Z:\\usr\\bin\\sleep";
        process_.running = true;
        P = "[" + std::to_string(changer_.Pid()) + " (internal), " + std::to_string(changer_.Pid()) +
            " (system-wide), \"Z:\\usr\\bin\\sleep\"]";
    }
    void TearDown() override
    {
        {
            std::lock_guard lock(handlerLock);
            restoreHandler = nullptr;
        }
        StopAndDeleteSession();
        restoration_.reset();
        Protection::Testing::DriverStandIn::TearDown();
    }

    // The restoration, handed the results as the monitor does; each result's thread is noted.
    void MakeRestoration()
    {
        restoration_ = std::make_unique<Windows::FileRestoration>(executor_, session_, api_, analytics_, statistics_,
                                                                  clock_);
        restoration_->restorationHandler = [this](const std::wstring& source, const std::wstring& target,
                                                  const ProcessInfo& process, bool success) {
            restoration_->OnFileRestored(source, target, process, success);
        };
        std::lock_guard lock(handlerLock);
        restoreHandler = [this](std::wstring source, std::wstring target, std::uint64_t processId, std::uint32_t result) {
            {
                std::lock_guard threads(threadsLock_);
                resultThreads_.push_back(std::this_thread::get_id());
            }
            if (processId == process_.internalId.Value() && restoration_->restorationHandler) {
                restoration_->restorationHandler(source, target, process_, result == 0);
            }
        };
    }

    // Changes the files as the process: each gets 64 bytes of "cipher" at its start.
    void ChangeFiles(const std::vector<std::wstring>& files)
    {
        const std::string cipher(64, '\x5A');
        for (const auto& file : files) {
            const auto result = InProcess().Filter().WriteFile(Sim::Actor::Process(process_.internalId.Value()), file, 0,
                                                            std::as_bytes(std::span(cipher.data(), cipher.size())));
            ASSERT_EQ(result.status, 0u);
            ASSERT_EQ(result.notified, 1u);
        }
    }

    Morvane::Testing::ChildProcess changer_{{"sleep", "60"}};
    Async::Testing::ManualExecutor executor_;
    Common::Testing::ManualClock clock_;
    Metrics::Testing::RecordingAnalyticsCollector analytics_;
    Metrics::Testing::RecordingStatisticsCollector statistics_;
    std::unique_ptr<Windows::FileRestoration> restoration_;
    ProcessInfo process_;
    std::string P;
    std::mutex threadsLock_;
    std::vector<std::thread::id> resultThreads_;
};

TEST_F(RestorationThroughStandInTest, RestoresTheFilesAProcessChangedFromTheDriversSnapshots)
{
    const std::vector<std::wstring> files = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt", L"C:\\Data\\c.txt"};
    std::vector<std::string> originals;
    for (std::size_t i = 0; i < files.size(); ++i) {
        originals.push_back("original content " + std::to_string(i) + std::string(5000 + i, 'x'));
        std::ofstream(*Fs::ToNativePath(files[i]), std::ios::binary) << originals.back();
    }
    ChangeFiles(files);
    ASSERT_NE(ReadFileText(*Fs::ToNativePath(files[0])), originals[0]);

    Morvane::Testing::ScopedLogCapture log;
    MakeRestoration();
    std::vector<std::wstring> listed;
    restoration_->AddRestorationProcess(process_, [&](const std::wstring& path) { listed.push_back(path); });
    EXPECT_EQ(listed, files);
    EXPECT_TRUE(log.Contains("Process " + P +
                             " has modified the following files: \"C:\\Data\\a.txt\", \"C:\\Data\\b.txt\", "
                             "\"C:\\Data\\c.txt\""))
        << testing::PrintToString(log.Messages());

    // The request runs on this thread; the driver's results arrive on its own threads meanwhile
    // and wait behind the request.
    int completions = 0;
    restoration_->RestoreFiles(process_, true, [&] { ++completions; });
    ASSERT_TRUE(executor_.try_executing_one());
    EXPECT_EQ(completions, 1);
    {
        std::lock_guard threads(threadsLock_);
        ASSERT_EQ(resultThreads_.size(), 3u) << "all results came during the request";
        for (const auto& thread : resultThreads_) {
            EXPECT_NE(thread, std::this_thread::get_id());
        }
    }
    auto state = restoration_->GetRestoreState(process_);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, RestoreState::Restoring);
    EXPECT_EQ(executor_.RunPending(), 3);
    state = restoration_->GetRestoreState(process_);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, RestoreState::RestoredSuccessfully);

    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(ReadFileText(*Fs::ToNativePath(files[i])), originals[i]) << i;
    }
    restoration_->GetAffectedFiles(process_, [&](std::uint64_t count, const std::wstring& path,
                                                 const FileRestorationInterface::RestoreInfo& info) {
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(info.state, RestoreState::RestoredSuccessfully);
        EXPECT_EQ(info.restoredPath, path);
    });
    EXPECT_EQ(statistics_.Calls(),
              (std::vector<std::string>{"RegisterEventRecovery C:\\Data\\a.txt=SUCCEEDED C:\\Data\\b.txt=SUCCEEDED "
                                        "C:\\Data\\c.txt=SUCCEEDED"}));
    const std::string outcome = "RegisterFileRestore " + std::to_string(changer_.Pid()) + " 1";
    EXPECT_EQ(analytics_.Calls(), (std::vector<std::string>{outcome, outcome, outcome}));

    // Every file came back: removing the record leaves the snapshots to the driver.
    restoration_->RemoveRestorationProcess(process_);
    EXPECT_FALSE(log.ContainsSubstring("Cleaning up snapshots"));
    std::uint32_t count = 0;
    EXPECT_EQ(api_->VardenoGetNumberOfModifiedFilesByProcess(session_->GetSessionId(), process_.internalId.Value(),
                                                             count),
              0u);
    EXPECT_EQ(count, 3u);
}

// The service stops during a restore as its backend does: "rules" stops the driver session while
// the request runs on "restore", and "restore" stops at once, so the driver's results of that
// request, which wait behind it, never run there. The stop comes, nothing is written back after
// it, and what the service was told of, the result it held during the stop above all, is in its
// log and record.
TEST_F(RestorationThroughStandInTest, AStopDuringARestoreTellsWhatCameBackAndWritesNothingBackAfterIt)
{
    std::vector<std::wstring> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back(L"C:\\Data\\f" + std::to_wstring(i) + L".txt");
        std::ofstream(*Fs::ToNativePath(files.back()), std::ios::binary) << "original " << i;
    }
    ChangeFiles(files);
    const auto contents = [&] {
        std::vector<std::string> now;
        for (const auto& file : files) {
            now.push_back(ReadFileText(*Fs::ToNativePath(file)));
        }
        return now;
    };
    Morvane::Testing::ScopedLogCapture log;
    MakeRestoration();
    restoration_->AddRestorationProcess(process_, {});

    // The first result is handed on once the driver has taken the stop (its answer to "rules"
    // waits for the results in hand), so the stop comes during the restore however slowly "rules"
    // reaches the driver.
    const auto driverStopped = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto sessions = InProcess().Filter().Sessions();
            if (std::ranges::any_of(sessions, [](const Sim::SessionView& view) {
                    return view.state == Sim::SessionState::Stopped;
                })) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    std::promise<void> firstResult;
    std::atomic<bool> first{true};
    {
        std::lock_guard lock(handlerLock);
        restoreHandler = [&](std::wstring source, std::wstring target, std::uint64_t, std::uint32_t result) {
            if (first.exchange(false)) {
                firstResult.set_value();
                EXPECT_TRUE(driverStopped()) << "the driver did not take the stop";
            }
            restoration_->restorationHandler(source, target, process_, result == 0);
        };
    }
    restoration_->RestoreFiles(process_, true, {});
    auto restoring = std::async(std::launch::async, [&] { return executor_.try_executing_one(); });
    ASSERT_EQ(firstResult.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "no result of the restore came";
    auto rules = std::async(std::launch::async, [&] { return session_->StopSession(); });
    executor_.Stop();
    ASSERT_EQ(rules.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop did not come";
    EXPECT_TRUE(rules.get());
    const std::vector<std::string> atTheStop = contents();
    ASSERT_EQ(restoring.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the restore request did not end";
    EXPECT_EQ(contents(), atTheStop) << "written back after the stop";

    // What the service was told is what came back: the result it held during the stop above all.
    std::size_t back = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(Morvane::Platform::Text::WideToUtf8(files[i]));
        const bool cameBack = atTheStop[i] == "original " + std::to_string(i);
        back += cameBack ? 1 : 0;
        const std::string quoted = "\"C:\\Data\\f" + std::to_string(i) + ".txt\"";
        const bool told = log.Contains("File " + quoted + " affected by process " + P +
                                       " has been restored successfully to " + quoted);
        EXPECT_TRUE(cameBack || !told);
        if (i == 0) {
            EXPECT_TRUE(cameBack && told) << testing::PrintToString(log.Messages());
        }
    }
    EXPECT_LT(back, files.size()) << "the stop came during the restore";
    restoration_->GetAffectedFiles(process_, [&](std::uint64_t, const std::wstring& path,
                                                 const FileRestorationInterface::RestoreInfo& info) {
        if (path == files[0]) {
            EXPECT_EQ(info.state, RestoreState::RestoredSuccessfully);
        }
    });
}

// The driver counts no file: no list is asked for (the library would refuse an empty one with 87,
// which is no failure of the listing), and there is nothing to restore.
TEST_F(RestorationThroughStandInTest, AProcessWithoutChangesHasNoListAskedAndRestoresNothing)
{
    Morvane::Testing::ScopedLogCapture log;
    MakeRestoration();
    int completions = 0;
    restoration_->AddRestorationProcess(process_, {});
    restoration_->RestoreFiles(process_, true, [&] { ++completions; });
    executor_.RunPending();
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(log.ContainsSubstring("Couldn't retrieve files modified by")) << testing::PrintToString(log.Messages());
    EXPECT_TRUE(log.Contains("Did not perform file restoration for process " + P +
                             " because no affected files were found."));
    EXPECT_EQ(restoration_->FindFilesToRestore(process_),
              (FilesToRestore{FilesToRestore::Listing::None, "the driver lists no file changed by it"}));
    const auto state = restoration_->GetRestoreState(process_);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, RestoreState::RestoredSuccessfully);
    restoration_->RemoveRestorationProcess(process_);
    EXPECT_TRUE(log.Contains("Cleaning up snapshots of files affected by " + P + ": success"));
}

}  // namespace
