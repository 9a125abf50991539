// VardenoDone while other threads call the library and callbacks call it back: every call
// returns, with success or an error of a closed device, and nothing waits for ever.

#include "common/testing/MadeUpPid.h"
#include "common/testing/ScopedMachineRoot.h"
#include "kernel/win/vardeno/dll/ControlDevice.h"
#include "kernel/win/vardeno/dll/tests/CallbackRecorder.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "platform/errors/Win32Error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Morvane::Kernel::Vardeno::Dll::Testing {
namespace {

namespace Error = Platform::Error;
using namespace std::chrono_literals;

// Ends the test program when a round makes no progress for a minute: a hang is a failure here,
// reported with the round it stopped in instead of waiting for the test runner's time-out.
class HangWatch {
public:
    HangWatch()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              while (!ended_) {
                  const std::uint64_t seen = round_;
                  if (!changed_.wait_for(lock, 60s, [&] { return ended_ || round_ != seen; })) {
                      std::fprintf(stderr, "no progress in round %llu for 60 s: a call waits for ever\n",
                                   static_cast<unsigned long long>(round_));
                      std::abort();
                  }
              }
          })
    {
    }
    ~HangWatch()
    {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Progress()
    {
        {
            std::lock_guard lock(mutex_);
            ++round_;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t round_ = 0;
    bool ended_ = false;
    std::thread thread_;
};

// The statuses every caller saw, gathered from many threads.
class StatusSet {
public:
    void Add(std::uint32_t status)
    {
        std::lock_guard lock(mutex_);
        statuses_.insert(status);
    }
    std::set<std::uint32_t> Get() const
    {
        std::lock_guard lock(mutex_);
        return statuses_;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::uint32_t> statuses_;
};

// The rounds of VardenoDone: a modest number in the normal suite; VARDENO_DONE_ROUNDS gives a
// longer run (1000 under the ThreadSanitizer build).
int Rounds()
{
    const char* value = std::getenv("VARDENO_DONE_ROUNDS");
    const int rounds = value != nullptr ? std::atoi(value) : 0;
    return rounds > 0 ? rounds : 50;
}

TEST(ConcurrentDone, CallsAndCallbacksOnOtherThreadsReturnWhileDoneRuns)
{
    constexpr int kCallers = 16;
    const int rounds = Rounds();
    Morvane::Testing::ScopedMachineRoot root;
    const std::filesystem::path data = root.Path() / "drives" / "C" / "Data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "a.txt") << "content";
    Platform::DriverSim::DriverStandIn driver;
    ASSERT_EQ(driver.Start(), 0u);

    const auto self = static_cast<std::uint64_t>(::getpid());
    const std::uint32_t trust = 0;  // unknown: the writer of the test files stays watched
    ASSERT_EQ(VardenoInit(kApiVersion), 0u);
    VardenoProcessInformation information{};
    // What an open device answers; a closed one answers one of its errors instead.
    const std::set<std::uint32_t> ready = {VardenoSetProcessTrustStatus(self, &trust),
                                           VardenoGetProcessInformation(self, &information)};
    ASSERT_EQ(VardenoDone(), 0u);
    std::set<std::uint32_t> allowed = {Error::NotReady, Error::OperationAborted, Error::InvalidHandle,
                                       Error::GenFailure};
    allowed.insert(ready.begin(), ready.end());

    StatusSet seen;
    auto callExports = [&] {
        VardenoProcessInformation own{};
        seen.Add(VardenoSetProcessTrustStatus(self, &trust));
        seen.Add(VardenoGetProcessInformation(self, &own));
    };
    std::atomic<std::uint64_t> callbacksEntered{0};
    CallbackRecorder callbacks;
    callbacks.inside = [&] {
        ++callbacksEntered;
        std::this_thread::sleep_for(200us);  // so that VardenoDone starts while the callback runs
        callExports();
    };

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> returned{0};
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                callExports();
                ++returned;
            }
        });
    }
    threads.emplace_back([&] {
        const std::string bytes = "x";
        while (!stop) {
            driver.Filter().WriteFile(Platform::DriverSim::Actor::Process(Morvane::Testing::MadeUpPid(5)), L"C:\\Data\\a.txt", 0,
                                      std::as_bytes(std::span(bytes.data(), bytes.size())));
        }
    });

    HangWatch watch;
    int roundsWithCallbackInFlight = 0;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_EQ(VardenoInit(kApiVersion), 0u) << "round " << round;
        VardenoSessionParameters parameters = CallbackRecorder::Parameters();
        VardenoGuid id{};
        const std::uint32_t type = 0;
        const VardenoFileRange range{0, 0};
        const std::uint8_t features = 0;
        ASSERT_EQ(VardenoCreateSession(&id, &parameters), 0u) << "round " << round;
        ASSERT_EQ(VardenoAddFileMask(&id, u"*.txt", &type, &range), 0u) << "round " << round;
        const std::uint64_t before = callbacksEntered;
        ASSERT_EQ(VardenoStartSession(&id, &features), 0u) << "round " << round;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (callbacksEntered == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        roundsWithCallbackInFlight += callbacksEntered != before ? 1 : 0;
        EXPECT_EQ(VardenoDone(), 0u) << "round " << round;
        watch.Progress();
    }
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_GT(roundsWithCallbackInFlight, rounds / 2);
    EXPECT_GT(returned.load(), 0u);
    for (const std::uint32_t status : seen.Get()) {
        EXPECT_TRUE(allowed.contains(status)) << "status " << status;
    }
    EXPECT_FALSE(ControlDevice::GetInstance(0));
}

}  // namespace
}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
