/*
 * Exercises the policy that decides from one registry value whether the service accepts a stop,
 * both through direct calls and through its watcher thread. Each test that touches the registry
 * works under its own ScopedMachineRoot, and the service is replaced by a fake that records the
 * control masks it is given. The masks are the Windows SERVICE_ACCEPT bits: 4 accepts shutdown
 * only, 5 accepts stop as well. Watcher tests declare the fake before the policy, so the policy,
 * and with it the watcher that reports to the fake, goes first.
 */
#include "service/windows/ServiceStopPreventionPolicy.h"

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/scm/ServiceManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace Morvane;
using namespace Morvane::Dravik::Tervalis;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::ScopedMachineRoot;
namespace Reg = Morvane::Platform::Registry;

namespace {

// Relative to the local machine root, so it has no hive name, unlike the full paths that the key
// patterns are matched against below.
const std::wstring keyPath = L"SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService";
const std::wstring valueName = L"0693441e-5359-45b7-95cb-19ae4a5437f0";
// Goes with mask 4, as the next text goes with mask 5.
const std::string preventedLine = "Stopping the service will be prevented";
const std::string allowedLine = "Stopping the service will be allowed";

// Records the accepted controls that the watcher reports.
class FakeService final : public Dravik::Service::Windows::AcceptedControlsReporterInterface {
public:
    bool StopHasBegun() const override { return stopBegun; }
    // Runs on the watcher's thread while the test waits, hence the lock. The mask is recorded
    // whatever the answer is, so a report that fails still counts as one.
    std::uint32_t ReportAcceptedControls(std::uint32_t controls) override
    {
        std::lock_guard lock(mutex_);
        reports_.push_back(controls);
        changed_.notify_all();
        return answer;
    }
    // Waits (ten seconds at most) until there are count reports and returns them.
    std::vector<std::uint32_t> WaitForReports(std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(mutex_);
        // The predicate also covers reports that arrived before the call. On a timeout the shorter
        // list is returned, so the caller's comparison fails and shows what did arrive.
        changed_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
        return reports_;
    }

    // This and answer are not under the mutex: a test may change them only while no watcher is
    // running.
    bool stopBegun = false;
    std::uint32_t answer = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> reports_;
};

// Creates the key if needed, so it also works before a policy exists. Type and bytes are passed
// separately to allow values whose type and size disagree.
void StoreValue(std::uint32_t type, const std::vector<std::uint8_t>& bytes)
{
    Reg::Key key;
    ASSERT_EQ(Reg::CreateKey(Reg::LocalMachine(), keyPath, Reg::Access::Write, key), Platform::Error::Success);
    ASSERT_EQ(Reg::SetValue(key, valueName, type, bytes), Platform::Error::Success);
}

// Changes an unrelated value until the watcher reports it: from then on every change is seen.
void WaitUntilWatched(FakeService& service)
{
    // A single write could come before the watcher listens and go unnoticed, so the write is
    // repeated with a different text, 200 ms apart, for about 20 seconds at most.
    for (int attempt = 0; attempt < 100; ++attempt) {
        ASSERT_EQ(Reg::PutString(Reg::LocalMachine(), keyPath, L"Unrelated", std::to_wstring(attempt)),
                  Platform::Error::Success);
        if (!service.WaitForReports(1, std::chrono::milliseconds(200)).empty()) {
            return;
        }
    }
    FAIL() << "the watcher never reported";
}

void DeleteValue()
{
    Reg::Key key;
    ASSERT_EQ(Reg::OpenKey(Reg::LocalMachine(), keyPath, Reg::Access::Write, key), Platform::Error::Success);
    ASSERT_EQ(Reg::DeleteValue(key, valueName), Platform::Error::Success);
}

}  // namespace

TEST(StopPrevention, NamesTheKeysAndValuesOfBothServices)
{
    // The expected names are spelled out here instead of being taken from the policy, so changing
    // one there fails this test.
    EXPECT_EQ(GetStopFlagKeyPath(), keyPath);
    EXPECT_EQ(GetStopFlagValueName(), valueName);
    EXPECT_EQ(GetOtherServiceKeyPath(), L"SYSTEM\\CurrentControlSet\\Services\\MorvaneElmoraService");
    EXPECT_EQ(GetOtherServiceValueName(), L"A88FB702-70AD-4182-BA21-96BEC9D9EA7F");
    EXPECT_EQ(ServiceStopGuardValue, 0x4D6F7276616E6531u);
}

TEST(StopPrevention, RecognisesTheServiceKeysUnderAnyControlSet)
{
    struct Case {
        const wchar_t* path;
        bool own;
        bool other;
    };
    // Control set and letter case may vary, but the whole path must match: the short hive name, a
    // trailing X, a subkey and a path without a control set are all refused. No path may match
    // both patterns.
    const Case cases[] = {
        {L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService", true, false},
        {L"hkey_local_machine\\system\\ControlSet001\\services\\MORVANETERVALISSERVICE", true, false},
        {L"HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\MorvaneElmoraService", false, true},
        {L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService", false, false},
        {L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisServiceX", false, false},
        {L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MorvaneTervalisService\\Sub", false, false},
        {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Services\\MorvaneTervalisService", false, false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(GetServiceKeyRegex().Matches(item.path), item.own) << Dravik::Logging::ToUtf8(item.path);
        EXPECT_EQ(GetOtherServiceKeyRegex().Matches(item.path), item.other) << Dravik::Logging::ToUtf8(item.path);
    }
}

TEST(StopPrevention, DecidesFromTheValue)
{
    // Only a missing value or the exact guard gives 5. The guard plus one and the largest 64-bit
    // number show that the comparison is for equality, not for a range or for being non-zero.
    const std::pair<boost::optional<std::uint64_t>, std::uint32_t> cases[] = {
        {boost::none, 5}, {0, 4}, {1, 4}, {ServiceStopGuardValue, 5}, {ServiceStopGuardValue + 1, 4}, {~0ull, 4}};
    for (const auto& [value, mask] : cases) {
        ScopedLogCapture log;
        EXPECT_EQ(ServiceStopPreventionPolicy::DecideAcceptedControls(value), mask);
        EXPECT_EQ(log.SeverityOf(mask == 4 ? preventedLine : allowedLine), Dravik::Logging::Severity::Info);
    }
}

TEST(StopPrevention, ResetsTheValueAtEveryStart)
{
    ScopedMachineRoot root;
    // Stands for a guard left by an earlier run. Constructing the policy must overwrite it with 0,
    // or the new run would start out stoppable.
    StoreValue(Reg::ValueType::Qword, Reg::QwordImage(ServiceStopGuardValue));
    ServiceStopPreventionPolicy policy;
    EXPECT_EQ(Reg::GetQword(Reg::LocalMachine(), keyPath, valueName), 0u);
    ScopedLogCapture log;
    EXPECT_EQ(policy.GetAcceptedControls(), 4u);
    EXPECT_TRUE(log.Contains(preventedLine));
}

TEST(StopPrevention, AllowsStoppingForAValueThatIsNotEightBytes)
{
    ScopedMachineRoot root;
    ServiceStopPreventionPolicy policy;
    struct Case {
        std::uint32_t type;
        std::vector<std::uint8_t> bytes;
        std::uint32_t mask;
    };
    // The size decides whether the number is looked at, and the registry type does not: eight
    // binary bytes holding 9 give 4 just as a Qword would, while four bytes holding 7 or sixteen
    // zero bytes give 5.
    const Case cases[] = {
        {Reg::ValueType::Dword, Reg::DwordImage(7), 5},
        {Reg::ValueType::Binary, Reg::QwordImage(ServiceStopGuardValue), 5},
        {Reg::ValueType::Binary, Reg::QwordImage(9), 4},
        {Reg::ValueType::Binary, std::vector<std::uint8_t>(16, 0), 5},
    };
    for (const auto& item : cases) {
        StoreValue(item.type, item.bytes);
        EXPECT_EQ(policy.GetAcceptedControls(), item.mask) << item.type << " " << item.bytes.size();
    }
    DeleteValue();
    // Capturing starts after the loop, so the failure line must come from the query for the
    // deleted value. The text after "Error: " is left open.
    ScopedLogCapture log;
    EXPECT_EQ(policy.GetAcceptedControls(), 5u);
    EXPECT_TRUE(log.ContainsSubstring("Fail to query registry key " + Dravik::Logging::ToUtf8(keyPath + L"\\" + valueName) +
                                      ". Error: "));
}

TEST(StopPrevention, TheWatcherFollowsEveryChangeUnderTheServiceKey)
{
    ScopedMachineRoot root;
    FakeService service;
    ScopedLogCapture log;
    {
        ServiceStopPreventionPolicy policy;
        EXPECT_EQ(policy.GetAcceptedControls(), 4u);
        policy.StartWatcher(service);
        policy.StartWatcher(service);  // the second start does nothing
        WaitUntilWatched(service);
        // Compares the whole list, so a second report from the repeated start or from the
        // unrelated writes would fail here if it had arrived by now.
        EXPECT_EQ(service.WaitForReports(1), std::vector<std::uint32_t>{4});

        // Each change waits for its report before the next is made; otherwise the watcher might
        // read only the later value and the list would come out shorter.
        StoreValue(Reg::ValueType::Qword, Reg::QwordImage(ServiceStopGuardValue));
        EXPECT_EQ(service.WaitForReports(2), (std::vector<std::uint32_t>{4, 5}));
        EXPECT_TRUE(log.Contains("Changing service status accept controls= 5"));

        StoreValue(Reg::ValueType::Qword, Reg::QwordImage(3));
        EXPECT_EQ(service.WaitForReports(3), (std::vector<std::uint32_t>{4, 5, 4}));

        DeleteValue();
        EXPECT_EQ(service.WaitForReports(4), (std::vector<std::uint32_t>{4, 5, 4, 5}));
    }
}

TEST(StopPrevention, AGuardWrittenBeforeTheWatcherStartsIsSeen)
{
    ScopedMachineRoot root;
    FakeService service;
    ServiceStopPreventionPolicy policy;
    EXPECT_EQ(policy.GetAcceptedControls(), 4u);
    // Written after the policy has read 0 but before anything watches the key. No later change
    // follows, so the watcher must read the value by itself when it starts.
    StoreValue(Reg::ValueType::Qword, Reg::QwordImage(ServiceStopGuardValue));
    policy.StartWatcher(service);
    EXPECT_EQ(service.WaitForReports(1), std::vector<std::uint32_t>{5});
}

TEST(StopPrevention, AWatcherWithoutItsKeyAllowsStopping)
{
    ScopedMachineRoot root;
    FakeService service;
    ServiceStopPreventionPolicy policy;
    // Deleted only after construction, because the constructor stores the value and so creates the
    // key. With nothing to read, the result is 5, as for a missing value.
    ASSERT_EQ(Reg::DeleteTree(Reg::LocalMachine(), keyPath), Platform::Error::Success);
    policy.StartWatcher(service);
    EXPECT_EQ(service.WaitForReports(1), std::vector<std::uint32_t>{5});
}

TEST(StopPrevention, ReportsNothingOnceAStopHasBegunOrWhenTheServiceIsNotRunning)
{
    ScopedMachineRoot root;
    ServiceStopPreventionPolicy policy;
    FakeService service;
    {
        ScopedLogCapture log;
        service.stopBegun = true;
        policy.SetAcceptedControls(service, 5);
        EXPECT_FALSE(log.ContainsSubstring("Changing service status"));
    }
    service.stopBegun = false;
    {
        ScopedLogCapture log;
        // No service is installed in this root yet, and the report is still made. The fake refuses
        // it with error 6, which has to be logged as an error.
        service.answer = Platform::Error::InvalidHandle;
        policy.SetAcceptedControls(service, 5);
        EXPECT_EQ(log.SeverityOf("Failed to change service status accept controls: The handle is invalid. "
                                 "(Win32 error code = 6)"),
                  Dravik::Logging::Severity::Error);
    }
    // Installed and stopped: the installed service's own status says not to report.
    Platform::Scm::ServiceConfig config;
    config.imagePath = "/bin/true";
    ASSERT_EQ(Platform::Scm::CreateService(std::string(InstalledServiceName), config), Platform::Error::Success);
    ScopedLogCapture log;
    policy.SetAcceptedControls(service, 4);
    EXPECT_FALSE(log.ContainsSubstring("Changing service status"));
    // The single 5 is the refused report above; the calls before and after it never reached the
    // fake.
    EXPECT_EQ(service.WaitForReports(1), std::vector<std::uint32_t>{5});
}

TEST(StopPrevention, TheWatcherEndsWhileTheKeyKeepsChanging)
{
    ScopedMachineRoot root;
    FakeService service;
    auto policy = std::make_unique<ServiceStopPreventionPolicy>();
    policy->GetAcceptedControls();
    policy->StartWatcher(service);
    WaitUntilWatched(service);

    // Changes more often than the watcher's wait lasts, until the policy is gone or for ten
    // seconds at most.
    std::atomic<bool> destroyed{false};
    std::atomic<bool> gaveUp{false};
    // The flag is set only after reset() returns. If destruction had to wait for a quiet key, the
    // writer would run into its ten-second limit and set gaveUp, so the test fails instead of
    // hanging.
    std::thread writer([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::uint64_t value = 1; !destroyed; ++value) {
            if (std::chrono::steady_clock::now() > limit) {
                gaveUp = true;
                return;
            }
            StoreValue(Reg::ValueType::Qword, Reg::QwordImage(value));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    policy.reset();
    destroyed = true;
    writer.join();
    EXPECT_FALSE(gaveUp) << "the watcher ended only once the changes stopped";
}
