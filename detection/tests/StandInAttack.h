#pragma once

// Test fixture: a whole attack played through the driver stand-in (served in the test process)
// and libvardeno_driver_api.so into the monitor's driver callbacks, the heuristics as built, the
// suspicious-process manager, the real suspender and the file restoration. The test acts as the
// machine (Write as a process's change to a file under C:\Data, which the session watches, or
// the six documents of WriteDocuments enciphered one by one); the
// handlers queue what they are told as the service's executor does (events, ends), and the test
// runs the queues in the order it chooses. The signature verifier is a recording one unless a
// derived fixture makes another (MakeVerifier).

#include "common/async/testing/ManualExecutor.h"
#include "common/crypto/HashCalculator.h"
#include "common/testing/LogCapture.h"
#include "common/time/testing/ManualClock.h"
#include "config/settings/FileProtection.h"
#include "detection/DetectionBuilders.h"
#include "detection/HeuristicsEngine.h"
#include "detection/manager/SuspiciousProcessManager.h"
#include "detection/ml/testing/RecordingMlService.h"
#include "detection/testing/RecordingCloudWhiteList.h"
#include "detection/tests/DetectionTestSupport.h"
#include "common/identity/ProcessState.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "platform/fs/PathMapping.h"
#include "protection/filemonitor/windows/FileMonitor.h"
#include "protection/monitor/windows/Monitor.h"
#include "protection/paths/windows/PathExtractionVisitor.h"
#include "protection/processes/windows/ProcessInfoCollection.h"
#include "protection/suspension/ProcessFamilySuspender.h"
#include "protection/suspension/ProcessSuspender.h"
#include "protection/testing/RecordingCommandLineParser.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingRegistryMonitor.h"
#include "protection/testing/RecordingSignatureVerifier.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "protection/testing/RecordingVendorInfoCollection.h"
#include "protection/tests/DriverStandIn.h"
#include "protocol/testing/RecordingUserActionManager.h"
#include "protocol/testing/RecordingUserAlerter.h"
#include "restoration/restore/FileRestoration.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "updates/testing/RecordingFilteringListManager.h"

#include "contracts/protection/signatures/SignatureVerifierInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::Testing {

namespace P = Protection;
namespace Sim = Morvane::Platform::DriverSim;

// What the driver callbacks hand on, queued as the service queues them for its executor; the
// test runs them in the order it chooses.
class EventQueue {
public:
    // Callbacks may post from a thread other than the test's, hence the lock. Tasks keep the order
    // in which they were posted.
    void Post(std::function<void()> task)
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // The answer holds only for the moment: a callback may post right after the lock is released.
    bool Empty() const
    {
        std::lock_guard lock(mutex_);
        return tasks_.empty();
    }
    // Runs tasks on the caller's thread, oldest first, until the queue is found empty. Tasks
    // posted meanwhile, even by a running task, are run in the same call.
    void Run()
    {
        for (;;) {
            std::function<void()> task;
            {
                // The lock covers only the taking of a task. std::mutex is not recursive, so
                // holding it during task() would deadlock a task that posts.
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) {
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

private:
    // Mutable so that the const Empty can lock it.
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

// Owns every part of the chain. The parts hold one another by reference or raw pointer, so SetUp
// builds what is used before its users and TearDown releases them explicitly. A derived fixture
// with its own SetUp or TearDown has to call these.
class StandInAttack : public P::Testing::DriverStandIn {
protected:
    // The order matters: the driver is served and its library registered before the API wraps it,
    // and the handlers are wired before the session starts, so that the first event already finds
    // them.
    void SetUp() override
    {
        P::Testing::DriverStandIn::SetUp();
        std::filesystem::create_directories(root_.Path() / "drives" / "C" / "Data");
        ServeInProcess();
        RegisterLibrary(VARDENO_DRIVER_API_LIBRARY);
        api = std::make_shared<P::Windows::VardenoAPI>(library_);
        session = std::make_shared<P::Windows::Session>(api);
        // The monitor takes ownership of the collection further down, but the other parts need it
        // earlier. The raw pointer stays good after the move, since moving a unique_ptr does not
        // move the object.
        auto collection = std::make_unique<P::Windows::ProcessInfoCollection>(clock);
        processes = collection.get();
        verifier = MakeVerifier(*processes);

        restoration = std::make_shared<Windows::FileRestoration>(restoreExecutor, session, api, analytics, statistics,
                                                                 clock);
        // Reports of restored files go straight back into the same restoration. Capturing this and
        // not the shared pointer keeps the restoration from owning itself, which would keep it
        // alive after the reset in TearDown.
        restoration->restorationHandler = [this](const std::wstring& source, const std::wstring& target,
                                                 const ProcessInfo& changer, bool success) {
            restoration->OnFileRestored(source, target, changer, success);
        };
        suspender = std::make_unique<P::Windows::ProcessFamilySuspender>(
            std::make_unique<P::Windows::ProcessSuspender>(session, api, 5000, *processes), *processes, trustChecker,
            fileInfo);
        manager = std::make_unique<SuspiciousProcessManager>(
            alerter, *processes, fileInfo, *suspender, *processMonitor, analytics, statistics, cloud, userActions,
            std::make_shared<Common::Windows::HashCalculator>(), serviceExecutor,
            std::make_unique<P::Windows::PathExtractionVisitor>(), clock, filteringLists, restoration, nullptr);
        // The manager and the engine get separate settings objects: this one decides what follows
        // a detection, and the one below holds the engine's limits. A change to one does not reach
        // the other.
        auto decisions = std::make_shared<P::Cfg::FileProtection>();
        decisions->AutoTerminate = true;
        decisions->AutoFileRestore = true;
        manager->Update(nullptr, decisions);

        engine = std::make_unique<HeuristicsEngine>(clock, *processes, *manager, verifier,
                                                    BuildHeuristics("/usr/share/misc"));
        auto settings = std::make_shared<P::Cfg::FileProtection>();
        // ChangeFirstFiveDocuments moves the clock by 5 x 20 = 100 ms in all, far below these 30
        // seconds.
        settings->Heuristics.AccessTimeIntervalSeconds = 30;
        settings->Heuristics.MaxAllowedChangeCount = 5;
        settings->Heuristics.FileCreateDeleteThresholdCount = 30;
        engine->SetConfiguration(settings);

        // From here on collection is null and only processes may be used, as the file monitor's
        // factory does. The other factories return the fixture's own recording objects, so what a
        // test does to processMonitor reaches the one the monitor uses.
        monitor = std::make_unique<P::Windows::Monitor>(
            L"C:\\", 2048, L"C:\\ProgramData\\Recovered", parser, nullptr, std::move(collection),
            std::make_unique<P::Testing::RecordingVendorInfoCollection>(), session, verifier, api, restoration,
            [this]() -> std::shared_ptr<P::FileMonitorInterface> {
                return P::Windows::FileMonitor::Create(rules, restore, session, api, *processes, vendors);
            },
            [this] { return processMonitor; }, [this] { return registryMonitor; }, [this] { return ml; });
        WireAsTheService();
        session->SetFileProtectionEnabled(true);
        // A failed assertion leaves SetUp early, but GoogleTest still calls TearDown, which
        // therefore checks monitor and session for null.
        ASSERT_TRUE(session->StartSession());
        // Needs the session id, so it comes after the start. The mask puts the files under C:\Data
        // under watch.
        ASSERT_EQ(api->VardenoAddFileMask(session->GetSessionId(), L"C:\\Data\\*", 0, VardenoFileRange{0, 0}), 0U);
    }
    // The monitor and the session are stopped first, so that no callback enters parts that are
    // being destroyed. Then users go before what they use: the engine refers to the manager, the
    // manager to the suspender, and all three to the collection that the monitor owns. Left to the
    // members' reverse order, the monitor would go first and leave them with a dangling
    // collection.
    void TearDown() override
    {
        if (monitor) {
            monitor->Shutdown();
        }
        if (session) {
            session->StopSession();
            session->DeleteSession();
        }
        engine.reset();
        manager.reset();
        suspender.reset();
        monitor.reset();
        restoration.reset();
        session.reset();
        api.reset();
        P::Testing::DriverStandIn::TearDown();
    }

    // As the service's back end: a file event is queued for the engine; a process's end first
    // reaches the manager and the restoration on the callback's thread, then queues the engine's.
    void WireAsTheService()
    {
        auto& files = monitor->GetFileMonitor();
        files.fileWriteHandler = [this](const std::wstring& path, const ProcessInfo& process,
                                        const P::FileEventData& previous, std::uint64_t previousOffset,
                                        const P::FileEventData& change, std::uint64_t changeOffset, bool /*mapped*/,
                                        const auto& context) {
            // The task runs after the callback has returned, so it holds copies of the path, the
            // process and both buffers. It is mutable because it moves the two strings into the
            // engine, which makes it good for one run; Run takes each task out before calling it.
            events.Post([this, path, process, context, previousOffset, changeOffset,
                         old = std::string(previous.begin(), previous.end()),
                         changed = std::string(change.begin(), change.end())]() mutable {
                engine->OnFileAccess(process, context, path, std::move(old), previousOffset, std::move(changed),
                                     changeOffset);
            });
        };
        processMonitor->processStateHandler = [this](const ProcessInfo& process, Tervalis::ProcessState state) {
            // Other state changes, such as a start, are ignored here.
            if (state != Tervalis::ProcessState::Stopped) {
                return;
            }
            manager->ForgetProcess(process);
            restoration->MarkRestorationProcessDead(process);
            // Kept apart from events so that a test can choose the order: running ends first plays
            // a process whose end overtakes its last writes.
            ends.Post([this, process] { engine->OnProcessExited(process.internalId); });
        };
    }

    // Six text documents under C:\\Data, each with content of its own (documents, originals).
    void WriteDocuments()
    {
        // Files are written directly to the native path and not through the driver's filter, so no
        // process is the author of these contents. The lists are only appended to: a second call
        // would leave twelve entries for six files.
        for (int document = 1; document <= 6; ++document) {
            documents.push_back(L"C:\\Data\\doc00" + std::to_wstring(document) + L".txt");
            originals.push_back(TestSupport::Text(4096, document));
            std::ofstream(*Morvane::Platform::Fs::ToNativePath(documents.back()), std::ios::binary) << originals.back();
        }
    }
    // The process enciphers the first five documents, 20 ms apart, each change judged as it comes.
    void ChangeFirstFiveDocuments(std::uint64_t processId)
    {
        // WriteDocuments must have run, or documents is empty and the index is out of range. The
        // sixth document stays untouched. Running events before the clock advances lets the engine
        // judge each change at its own time: 0, 20, 40, 60 and 80 ms after the start.
        for (std::size_t document = 0; document < 5; ++document) {
            Write(processId, documents[document], TestSupport::Permutation(4096));
            events.Run();
            clock.Advance(std::chrono::milliseconds(20));
        }
    }

    // Writes from offset 0 in the name of the given process. The change is at most queued
    // afterwards; the engine learns of it from events.Run(). A failed assertion returns from this
    // method only, and the calling test goes on.
    void Write(std::uint64_t processId, const std::wstring& path, const std::string& bytes)
    {
        const auto result = InProcess().Filter().WriteFile(Sim::Actor::Process(processId), path, 0,
                                                           std::as_bytes(std::span(bytes.data(), bytes.size())));
        ASSERT_EQ(result.status, 0U);
    }

    // Runs parallel to originals: originals[i] is the content documents[i] had before the attack,
    // for comparison after a restore.
    std::vector<std::wstring> documents;
    std::vector<std::string> originals;
    Common::Testing::ManualClock clock;
    Morvane::Testing::ScopedLogCapture log;
    // Separate executors let a test run one kind of pending work while the others wait. This one
    // serves the restoration, the next the manager, and the last two the file monitor.
    Async::Testing::ManualExecutor restoreExecutor;
    Async::Testing::ManualExecutor serviceExecutor;
    Async::Testing::ManualExecutor rules;
    Async::Testing::ManualExecutor restore;
    EventQueue events;
    EventQueue ends;
    Metrics::Testing::RecordingAnalyticsCollector analytics;
    Metrics::Testing::RecordingStatisticsCollector statistics;
    P::Testing::RecordingTrustStatusChecker trustChecker;
    P::Testing::RecordingCommandLineParser parser;
    P::Testing::RecordingVendorInfoCollection vendors;
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> fileInfo =
        std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>();
    // The verifier the monitor and the engine ask, made in SetUp once the process collection is.
    virtual std::shared_ptr<P::SignatureVerifierInterface> MakeVerifier(P::ProcessInfoCollectionInterface& /*processes*/)
    {
        // SetUp makes this call, not a constructor, so an override in a derived fixture takes
        // effect. An override that keeps the collection must not use it once the monitor is gone.
        return std::make_shared<P::Testing::RecordingSignatureVerifier>();
    }

    std::shared_ptr<P::SignatureVerifierInterface> verifier;
    // Made with the fixture, before SetUp runs, because the manager takes a reference to it and
    // the monitor's factory returns it.
    std::shared_ptr<P::Testing::RecordingProcessMonitor> processMonitor =
        std::make_shared<P::Testing::RecordingProcessMonitor>();
    std::shared_ptr<P::Testing::RecordingRegistryMonitor> registryMonitor =
        std::make_shared<P::Testing::RecordingRegistryMonitor>();
    std::shared_ptr<P::Testing::RecordingMlService> ml = std::make_shared<P::Testing::RecordingMlService>();
    Testing::RecordingCloudWhiteList cloud;
    Tervalis::Testing::RecordingUserAlerter alerter;
    Protocol::Testing::RecordingUserActionManager userActions;
    Tervalis::Testing::RecordingFilteringListManager filteringLists;
    std::shared_ptr<P::Windows::VardenoAPI> api;
    std::shared_ptr<P::Windows::Session> session;
    // Not owned: valid from SetUp until TearDown resets the monitor.
    P::ProcessInfoCollectionInterface* processes = nullptr;
    std::shared_ptr<Windows::FileRestoration> restoration;
    std::unique_ptr<P::Windows::ProcessFamilySuspender> suspender;
    std::unique_ptr<SuspiciousProcessManager> manager;
    std::unique_ptr<HeuristicsEngine> engine;
    std::unique_ptr<P::Windows::Monitor> monitor;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::Testing
