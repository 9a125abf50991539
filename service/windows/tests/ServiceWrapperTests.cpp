/*
 * Drives the service wrapper through its whole life inside the test process: answers to controls,
 * volume events, start, stop and failures. Some tests call the control handler of a wrapper that
 * never runs; the others let a dispatcher run it on another thread and watch the reported states
 * and the journal. The wrapper asks its owner for a stop through the function given to its
 * constructor, and the owner then calls Stop, which reports the end. Callbacks must be set before
 * the dispatcher starts.
 */
#include "service/windows/WindowsServiceImpl.h"

#include "common/testing/InProcessServiceStart.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "platform/errors/Win32Error.h"
#include "platform/errors/Win32ErrorCategory.h"
#include "platform/scm/DeviceInterfaceRecord.h"
#include "platform/scm/ServiceJournal.h"
#include "platform/scm/ServiceManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace Morvane::Dravik::Service::ServiceWrapperTests {

using namespace Morvane::Platform::Scm;
using Morvane::Testing::InProcessServiceStart;
using Morvane::Testing::ScopedLogCapture;
using Morvane::Testing::ScopedMachineRoot;

namespace {

constexpr const char* testServiceName = "WrapperTestService";

// Stands in for the stop-prevention policy: accepts stop and shutdown, records the watcher start.
class FakeStopPolicy {
public:
    std::uint32_t GetAcceptedControls() { return acceptedControls; }
    void StartWatcher(Windows::AcceptedControlsReporterInterface& service)
    {
        watched = &service;
    }
    std::uint32_t acceptedControls = Accept::Stop | Accept::Shutdown;
    // Atomic because the service main writes it while the test may read it from its own thread.
    // The tests reach it through the wrapper, which has the policy as a base.
    std::atomic<Windows::AcceptedControlsReporterInterface*> watched{nullptr};
};

// An empty class for the wrapper's second parameter, which adds no behaviour.
struct NoCrashDumps {};

using Wrapper = Windows::ServiceImpl<FakeStopPolicy, NoCrashDumps>;

// The owner of a wrapper: records stop requests and, like the real owner, stops the wrapper
// the first time.
class Owner {
public:
    // The wrapper gets a function that refers to this owner, so an Owner must not be copied or
    // moved.
    Owner() : wrapper(testServiceName, [this](TerminationReason reason) { RequestStop(reason); }) {}

    void RequestStop(TerminationReason reason)
    {
        {
            // The lock covers only the list and is released before Stop. Stop may lead to another
            // request, and locking this mutex twice on one thread would be an error.
            std::lock_guard lock(mutex);
            requests.push_back(reason);
            // Later requests are recorded but do not stop the wrapper again.
            if (requests.size() > 1) {
                return;
            }
        }
        try {
            wrapper.Stop(reason);
        } catch (const std::system_error& error) {
            // Kept rather than thrown on, since requests can also come from the wrapper's own
            // threads; the test compares the code later.
            stopError = error.code().value();
        }
    }

    std::mutex mutex;
    std::vector<TerminationReason> requests;
    std::optional<int> stopError;
    // Declared last, so the members that a stop request uses exist before the wrapper and outlive
    // it.
    Wrapper wrapper;
};

// Builds the raw bytes that a device event carries: a head, then the name in UTF-16 at its fixed
// offset. The size is 32 plus two bytes for each unit, so 34 for a name of one unit. The buffer
// starts as zeros, so what follows the name is zero and ends it.
std::vector<std::uint8_t> VolumeRecord(const std::u16string& name, std::uint32_t deviceType = DeviceEvent::TypeDeviceInterface)
{
    std::vector<std::uint8_t> record(32 + 2 * name.size(), 0);
    DeviceInterfaceRecordHead head{};
    head.size = static_cast<std::uint32_t>(record.size());
    head.deviceType = deviceType;
    std::memcpy(record.data(), &head, sizeof head);
    std::memcpy(record.data() + DeviceInterfaceNameOffset, name.data(), 2 * name.size());
    return record;
}

}  // namespace

TEST(ServiceWrapper, AnswersEachControlAsTheContractSays)
{
    struct Case {
        std::uint32_t control;
        std::uint32_t answer;
        std::optional<TerminationReason> stop;
    };
    // 120 is the Win32 answer for a control that is not implemented. Shutdown and PreShutdown ask
    // for the same reason. The unknown controls 0 and 200 are answered with 0 and change nothing.
    const Case cases[] = {
        {Control::Stop, 0, TerminationReason::ManualStop},
        {Control::Pause, 120, std::nullopt},
        {Control::Continue, 120, std::nullopt},
        {Control::Interrogate, 0, std::nullopt},
        {Control::Shutdown, 0, TerminationReason::Shutdown},
        {Control::ParamChange, 120, std::nullopt},
        {Control::NetBindAdd, 120, std::nullopt},
        {Control::NetBindDisable, 120, std::nullopt},
        {Control::HardwareProfileChange, 0, std::nullopt},
        {Control::SessionChange, 0, std::nullopt},
        {Control::PreShutdown, 0, TerminationReason::Shutdown},
        {0, 0, std::nullopt},
        {200, 0, std::nullopt},
    };
    for (const auto& item : cases) {
        std::vector<TerminationReason> requests;
        // A new wrapper for each case, whose function only records the request. It never runs, so
        // the answers do not depend on a service manager.
        Wrapper wrapper("Tervalis", [&](TerminationReason reason) { requests.push_back(reason); });
        EXPECT_EQ(wrapper.HandleControl(item.control, 0, nullptr), item.answer) << item.control;
        EXPECT_EQ(requests, item.stop ? std::vector{*item.stop} : std::vector<TerminationReason>{}) << item.control;
    }
}

TEST(ServiceWrapper, PassesVolumeInterfaceEventsToTheirCallbacks)
{
    struct Case {
        const char* what;
        std::uint32_t eventType;
        std::vector<std::uint8_t> record;
        std::vector<std::string> attached;
        std::vector<std::string> removed;
    };
    // Names arrive as UTF-16 and reach the callbacks as UTF-8, so U+00E9 becomes the bytes C3 A9.
    // The last three cases call nobody: another device type, another event, and a lone surrogate,
    // which has no UTF-8 form. The answer is 0 in each case.
    const Case cases[] = {
        {"arrival", DeviceEvent::Arrival, VolumeRecord(u"\\\\?\\Volume{8-17}\\"), {"\\\\?\\Volume{8-17}\\"}, {}},
        {"removal", DeviceEvent::RemoveComplete, VolumeRecord(u"/media/\u00e9"), {}, {"/media/\xC3\xA9"}},
        {"other device type", DeviceEvent::Arrival, VolumeRecord(u"x", 2), {}, {}},
        {"query remove", 0x8001, VolumeRecord(u"x"), {}, {}},
        {"lone surrogate", DeviceEvent::Arrival, VolumeRecord(std::u16string(u"a") + char16_t(0xD800)), {}, {}},
    };
    for (const auto& item : cases) {
        Wrapper wrapper("Tervalis", [](TerminationReason) {});
        std::vector<std::string> attached;
        std::vector<std::string> removed;
        wrapper.volumeAttachedCallback = [&](const std::string& name) { attached.push_back(name); };
        wrapper.volumeRemovedCallback = [&](const std::string& name) { removed.push_back(name); };
        EXPECT_EQ(wrapper.HandleControl(Control::DeviceEvent, item.eventType, item.record.data()), 0u) << item.what;
        EXPECT_EQ(attached, item.attached) << item.what;
        EXPECT_EQ(removed, item.removed) << item.what;
    }
    // With no callbacks set, an event has to be ignored and not to call an empty function.
    Wrapper wrapper("Tervalis", [](TerminationReason) {});
    EXPECT_EQ(wrapper.HandleControl(Control::DeviceEvent, DeviceEvent::Arrival, VolumeRecord(u"x").data()), 0u);
}

TEST(ServiceWrapper, OutsideTheManagerRunFailsWith1063AndTheFailedStopEndsTheWait)
{
    ScopedMachineRoot root;
    ::unsetenv(StartChannelVariable);
    Owner owner;
    try {
        // The start channel variable was removed above, so Run finds no manager and has to throw;
        // a normal return is a failure.
        owner.wrapper.Run(1, nullptr);
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 1063);
        EXPECT_NE(std::string(error.what()).find("The service process could not connect to the service controller. "
                                                 "(Win32 error code = 1063)"),
                  std::string::npos);
    }
    // Stop throws as well, because without a manager there is no status to report to. The owner
    // catches the error and keeps its code.
    owner.RequestStop(TerminationReason::ManualStop);
    EXPECT_EQ(owner.stopError, static_cast<int>(Platform::Error::InvalidHandle));
    // Destroying the owner does not wait: the failed stop has set the stop event.
}

namespace {

// A wrapper run by a dispatcher on a thread of the test.
class RunningWrapper {
public:
    explicit RunningWrapper(std::function<void(Owner&)> prepare = {})
    {
        if (prepare) {
            // Runs before the start below, because from then on the service main may call the
            // callbacks on another thread.
            prepare(owner);
        }
        start.emplace(testServiceName, [this] {
            owner.wrapper.Run(1, nullptr);
            return 0u;
        });
    }
    ScopedMachineRoot root;
    Owner owner;
    // Optional so that the start can wait for the preparation. As the last member it is destroyed
    // first, while the owner and the root that its thread uses still exist.
    std::optional<InProcessServiceStart> start;
};

}  // namespace

TEST(ServiceWrapper, ReportsRunningWithThePolicysControlsAndStopsOnTheStopControl)
{
    std::vector<std::string> calls;
    RunningWrapper run([&](Owner& owner) {
        owner.wrapper.startCallback = [&] {
            calls.push_back("start");
            return true;
        };
        owner.wrapper.stopCallback = [&](TerminationReason) {
            calls.push_back("stop");
            return true;
        };
    });
    ASSERT_TRUE(run.start->WaitForState(ServiceState::Running));
    // The controls come from the policy, whose two bits must arrive unchanged in the reported
    // status.
    EXPECT_EQ(run.start->LastStatus().controlsAccepted, Accept::Stop | Accept::Shutdown);

    ServiceStatus status;
    EXPECT_EQ(ControlService(testServiceName, Control::Stop, status, 10000), 0u);
    EXPECT_EQ(status.currentState, ServiceState::Stopped);
    EXPECT_EQ(run.start->Join(), 0u);
    // The dispatcher returns after the service main: the watcher was started after the running report.
    EXPECT_EQ(run.owner.wrapper.watched, &run.owner.wrapper);
    // The list has no lock, so it is read only after Join.
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(ReadServiceJournalStates(testServiceName),
              (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running, ServiceState::StopPending,
                                         ServiceState::Stopped}));
    // A stop has begun: the watcher's reports change nothing any more.
    EXPECT_TRUE(run.owner.wrapper.StopHasBegun());
    // The report is ignored but still answered with 0, so a watcher that is late by a moment sees
    // no error.
    EXPECT_EQ(run.owner.wrapper.ReportAcceptedControls(Accept::Shutdown), 0u);
}

TEST(ServiceWrapper, AStartCallbackThatFailsNeverReportsRunning)
{
    RunningWrapper run([](Owner& owner) {
        // The reference names the owner inside RunningWrapper, so it stays valid after the
        // preparation has returned.
        owner.wrapper.startCallback = [&owner] {
            owner.RequestStop(TerminationReason::ManualStop);
            return false;
        };
    });
    EXPECT_EQ(run.start->Join(), 0u);
    EXPECT_EQ(ReadServiceJournalStates(testServiceName),
              (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::StopPending, ServiceState::Stopped}));
    // The watcher is started only after the running state has been reported, which never happens
    // here.
    EXPECT_EQ(run.owner.wrapper.watched, nullptr);
}

TEST(ServiceWrapper, AnExceptionOutOfTheServiceMainStopsTheServiceWithItsError)
{
    ScopedLogCapture log;
    RunningWrapper run([](Owner& owner) {
        // The thrown code 1064 appears again in the reported exit code, and its system message in
        // the log.
        owner.wrapper.startCallback = [] () -> bool { throw std::system_error(1064, Platform::Win32ErrorCategory()); };
    });
    ASSERT_TRUE(run.start->WaitForState(ServiceState::Stopped));
    EXPECT_EQ(run.start->LastStatus().win32ExitCode, 1064u);
    // Run returns normally: the exception is turned into a stop request and does not leave the
    // dispatcher's thread.
    EXPECT_EQ(run.start->Join(), 0u);
    EXPECT_EQ(run.owner.requests, std::vector{TerminationReason::Exception});
    EXPECT_TRUE(log.ContainsSubstring("Exception in the service main: An exception occurred in the service"));
}

TEST(ServiceWrapper, AStopForAnExceptionReportsStoppedWith1064AndOtherReasonsWithNoError)
{
    const std::pair<TerminationReason, std::uint32_t> cases[] = {
        {TerminationReason::Exception, 1064u},
        {TerminationReason::ManualStop, 0u},
        {TerminationReason::Shutdown, 0u},
    };
    for (const auto& [reason, exitCode] : cases) {
        RunningWrapper run;
        // Waits for the running state first, so that the stop meets a started service and not one
        // still starting.
        ASSERT_TRUE(run.start->WaitForState(ServiceState::Running));
        // The stop comes from the owner on the test's thread, without a control from the manager,
        // and the exit code depends on the reason alone.
        run.owner.RequestStop(reason);
        ASSERT_TRUE(run.start->WaitForState(ServiceState::Stopped)) << static_cast<int>(reason);
        EXPECT_EQ(run.start->LastStatus().win32ExitCode, exitCode) << static_cast<int>(reason);
        EXPECT_EQ(run.start->Join(), 0u);
    }
}

}  // namespace Morvane::Dravik::Service::ServiceWrapperTests
