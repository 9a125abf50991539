// The suspicious-process manager on a real child process that changed real files through the
// driver stand-in: the family suspender stops and kills it through the driver session, its
// image is hashed from the real file, and the file restoration brings its files back from the
// driver's snapshots.

#include "detection/manager/SuspiciousProcessManager.h"

#include "common/async/testing/ManualExecutor.h"
#include "common/async/testing/ManualTimer.h"
#include "common/crypto/HashCalculator.h"
#include "common/testing/ChildProcess.h"
#include "common/testing/FileText.h"
#include "common/testing/LogCapture.h"
#include "common/testing/RunCommand.h"
#include "common/testing/TempDir.h"
#include "common/time/testing/ManualClock.h"
#include "detection/testing/RecordingCloudWhiteList.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "kernel/win/vardeno/sim/DriverStandIn.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/TextConversion.h"
#include "protection/paths/windows/PathExtractionVisitor.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"
#include "protection/suspension/ProcessControl.h"
#include "protection/suspension/ProcessFamilySuspender.h"
#include "protection/suspension/ProcessSuspender.h"
#include "protection/suspension/SuspensionRecordFile.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingTrustStatusChecker.h"
#include "protection/tests/DriverStandIn.h"
#include "protocol/actions/UserActionManager.h"
#include "protocol/testing/RecordingUserActionManager.h"
#include "protocol/testing/RecordingUserAlerter.h"
#include "restoration/restore/FileRestoration.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "updates/testing/RecordingFilteringListManager.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

namespace Morvane::Dravik::Tervalis::Detection {
namespace {

namespace Sim = Morvane::Platform::DriverSim;
namespace Fs = Morvane::Platform::Fs;
using Morvane::Testing::ChildProcess;
using Morvane::Testing::ReadFileText;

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

bool WaitForState(const ChildProcess& child, char state)
{
    for (int i = 0; i < 1000; ++i) {
        if (child.State() == state) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// `sha256sum` of the native file, in upper case.
std::string Sha256SumOf(const std::filesystem::path& file)
{
    const auto result = Morvane::Testing::RunCommand({"sha256sum", file.string()});
    std::string digest = result.output.substr(0, 64);
    std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::toupper(c); });
    return digest;
}

// Drops the calling thread's right to read files of other users (the effective capabilities
// that bypass file permissions) while it lives.
class WithoutFileReadOverride {
public:
    WithoutFileReadOverride()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capget, &header, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutFileReadOverride()
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capset, &header, saved_);
    }
    bool Dropped() const { return dropped_; }

private:
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

class ManagerThroughStandInTest : public Protection::Testing::DriverStandIn {
protected:
    void SetUp() override
    {
        Protection::Testing::DriverStandIn::SetUp();
        std::filesystem::create_directories(root_.Path() / "drives" / "C" / "Data");
        ServeInProcessWithSession(VARDENO_DRIVER_API_LIBRARY, OnFileRestore, L"C:\\ProgramData\\Recovered", maxFiles_);
    }
    void TearDown() override
    {
        {
            std::lock_guard lock(handlerLock);
            restoreHandler = nullptr;
        }
        manager_.reset();
        actions_.reset();
        suspender_.reset();
        StopAndDeleteSession();
        restoration_.reset();
        Protection::Testing::DriverStandIn::TearDown();
    }

    ProcessInfo Known(const ChildProcess& child, const std::wstring& image)
    {
        ProcessInfo process;
        // Named by the driver's id of it, as the stand-in names it.
        process.internalId = Common::ProcessID<Common::InternalTag>(
            Morvane::Platform::RunningProcessId(static_cast<std::uint32_t>(child.Pid())).value());
        process.systemWideId = Common::ProcessID<Common::SystemWideTag>(static_cast<std::uint32_t>(child.Pid()));
        process.imagePath = image;
        process.running = true;
        processes_.AddProcess(process);
        return process;
    }

    // The host and the injector, known to the collection, and one thread of the injector in the
    // host, recorded by the stand-in.
    struct Injection {
        ProcessInfo target;
        ProcessInfo source;
    };
    Injection InjectedThread(const ChildProcess& host, const ChildProcess& injector)
    {
        const ProcessInfo target = Known(host, L"Z:\\usr\\bin\\sleep");
        const ProcessInfo source = Known(injector, L"Z:\\usr\\bin\\sleep");
        InProcess().Filter().RecordRemoteThread(source.internalId.Value(), target.internalId.Value(),
                                                static_cast<std::uint32_t>(host.Pid()), 0);
        return {target, source};
    }

    // With realUserActions, threats go to a user action manager over the same suspender (actions_)
    // rather than to the recording one.
    // With a record, the suspender, the user actions and the manager keep it as the service does.
    void MakeManager(const ProcessInfo& process, bool realUserActions = false,
                     std::shared_ptr<Protection::ProcessControlInterface> control = nullptr,
                     std::shared_ptr<Protection::SuspensionRecordInterface> record = nullptr)
    {
        restoration_ = std::make_shared<Windows::FileRestoration>(restoreExecutor_, session_, api_, analytics_,
                                                                  statistics_, clock_);
        restoration_->restorationHandler = [this](const std::wstring& source, const std::wstring& target,
                                                  const ProcessInfo& changer, bool success) {
            restoration_->OnFileRestored(source, target, changer, success);
        };
        {
            std::lock_guard lock(handlerLock);
            restoreHandler = [this, process](std::wstring source, std::wstring target, std::uint64_t processId,
                                             std::uint32_t result) {
                if (processId == process.internalId.Value()) {
                    restoration_->restorationHandler(source, target, process, result == 0);
                }
            };
        }
        suspender_ = std::make_unique<Protection::Windows::ProcessFamilySuspender>(
            std::make_unique<Protection::Windows::ProcessSuspender>(session_, api_, 5000, processes_, control, record),
            processes_,
            trustChecker_, fileInfo_);
        if (realUserActions) {
            actions_ = std::make_unique<Protocol::UserActionManager>(
                clock_, processes_, *suspender_, analytics_, statistics_,
                Protocol::UserActionManager::MakeCleanUp(
                    actionSettings_, actionSettings_ ? std::make_unique<Async::Testing::ManualTimer>(timer_) : nullptr),
                record);
        }
        manager_ = std::make_unique<SuspiciousProcessManager>(
            alerter_, processes_, fileInfo_, *suspender_, monitor_, analytics_, statistics_, cloud_,
            actions_ ? static_cast<Protocol::UserActionManagerInterface&>(*actions_) : userActions_,
            std::make_shared<Common::Windows::HashCalculator>(), serviceExecutor_,
            std::make_unique<Protection::Windows::PathExtractionVisitor>(), clock_, filteringLists_, restoration_,
            record);
        auto document = std::make_shared<Protection::Cfg::FileProtection>();
        document->AutoTerminate = true;
        document->AutoFileRestore = true;
        manager_->Update(nullptr, document);
    }

    // Each file gets 64 bytes of "cipher" at its start, written as the process.
    void ChangeFiles(const ProcessInfo& process, const std::vector<std::wstring>& files)
    {
        const std::string cipher(64, '\x5A');
        for (const auto& file : files) {
            const auto result = InProcess().Filter().WriteFile(Sim::Actor::Process(process.internalId.Value()), file, 0,
                                                               std::as_bytes(std::span(cipher.data(), cipher.size())));
            ASSERT_EQ(result.status, 0u);
        }
    }

    std::vector<std::string> WriteOriginals(const std::vector<std::wstring>& files)
    {
        std::vector<std::string> originals;
        for (std::size_t i = 0; i < files.size(); ++i) {
            originals.push_back("earlier content " + std::to_string(i) + std::string(3000 + i, 'x'));
            std::ofstream(*Fs::ToNativePath(files[i]), std::ios::binary) << originals.back();
        }
        return originals;
    }

    // Marks the process, checks it stopped, answers "not found" and runs the decision and the
    // restoration; the hash the cloud was asked about.
    std::string DetectAndDecide(ChildProcess& child, const ProcessInfo& process)
    {
        manager_->MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                        DetectionEventKind::DataChange, HeuristicType::Encryption, 900);
        EXPECT_TRUE(WaitForState(child, 'T')) << testing::PrintToString(log_.Messages());
        const auto hashes = cloud_.Hashes();
        EXPECT_EQ(hashes.size(), 1u);
        EXPECT_TRUE(cloud_.Answer(false));
        EXPECT_EQ(serviceExecutor_.RunPending(), 1);
        // The restoration runs its request, then records the driver's results.
        restoreExecutor_.RunPending();
        serviceExecutor_.RunPending();
        return hashes.empty() ? std::string() : hashes[0];
    }

    // The session's snapshot store holds this many copies (0: the driver's default).
    std::uint32_t maxFiles_ = 0;
    // The clean-up settings of the real user action manager, whose timer fires when timer_ says.
    std::optional<Cfg::UserActionManager> actionSettings_;
    Async::Testing::ManualTimerState timer_;
    Morvane::Testing::ScopedLogCapture log_;
    Morvane::Testing::TempDir imageFolder_;
    Async::Testing::ManualExecutor restoreExecutor_;
    Async::Testing::ManualExecutor serviceExecutor_;
    Common::Testing::ManualClock clock_;
    Metrics::Testing::RecordingAnalyticsCollector analytics_;
    Metrics::Testing::RecordingStatisticsCollector statistics_;
    Protection::Testing::RecordingProcessInfoCollection processes_;
    Protection::Testing::RecordingProcessMonitor monitor_;
    Protection::Testing::RecordingTrustStatusChecker trustChecker_;
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> fileInfo_ =
        std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>();
    Testing::RecordingCloudWhiteList cloud_;
    Tervalis::Testing::RecordingUserAlerter alerter_;
    Protocol::Testing::RecordingUserActionManager userActions_;
    Tervalis::Testing::RecordingFilteringListManager filteringLists_;
    std::shared_ptr<Windows::FileRestoration> restoration_;
    std::unique_ptr<Protection::Windows::ProcessFamilySuspender> suspender_;
    std::unique_ptr<Protocol::UserActionManager> actions_;
    std::unique_ptr<SuspiciousProcessManager> manager_;
};

TEST_F(ManagerThroughStandInTest, ARealProcessIsStoppedHashedKilledAndItsFilesComeBack)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Known(child, L"Z:\\usr\\bin\\sleep");
    const std::vector<std::wstring> files = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt"};
    const auto originals = WriteOriginals(files);
    ChangeFiles(process, files);
    ASSERT_NE(ReadFileText(*Fs::ToNativePath(files[0])), originals[0]);
    MakeManager(process);

    const std::string hash = DetectAndDecide(child, process);
    EXPECT_EQ(hash, Sha256SumOf("/usr/bin/sleep"));

    const auto status = child.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(ReadFileText(*Fs::ToNativePath(files[i])), originals[i]) << i;
    }
    EXPECT_TRUE(log_.ContainsSubstring("is not found in the cloud white list."));
    EXPECT_EQ(alerter_.Calls(), (std::vector<std::string>{"RaiseSuspiciousProcessAlert " +
                                                          std::to_string(process.internalId.Value())}));
}

// The real process control, except that the first opens of one process (after the first
// `working` ones) fail as they do when the service has run out of descriptors.
class FirstOpensFail final : public Protection::ProcessControlInterface {
public:
    FirstOpensFail(std::uint32_t pid, int failures, int working = 0)
        : pid_(pid), failures_(failures), working_(working)
    {
    }
    std::unique_ptr<Protection::ControlledProcessInterface> Open(std::uint64_t id) override
    {
        const auto pid = Morvane::Platform::PidOfProcessId(id);
        if (pid == pid_ && working_ > 0) {
            --working_;
        } else if (pid == pid_ && failures_ > 0) {
            --failures_;
            Morvane::Platform::SetLastError(Morvane::Platform::Error::TooManyOpenFiles);
            return nullptr;
        }
        return real_.Open(id);
    }

private:
    std::uint32_t pid_;
    int failures_;
    int working_;
    Protection::ProcessControl real_;
};

TEST_F(ManagerThroughStandInTest, AProcessWhoseSuspensionAndTerminationFailedIsKilledAtItsNextDetection)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Known(child, L"Z:\\usr\\bin\\sleep");
    const std::vector<std::wstring> files = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt", L"C:\\Data\\c.txt"};
    const auto originals = WriteOriginals(files);
    ChangeFiles(process, {files[0], files[1]});
    // The suspension and the termination both fail.
    MakeManager(process, false, std::make_shared<FirstOpensFail>(static_cast<std::uint32_t>(child.Pid()), 2));

    manager_->MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                    DetectionEventKind::DataChange, HeuristicType::Encryption, 900);
    ASSERT_TRUE(cloud_.Answer(false));
    EXPECT_EQ(serviceExecutor_.RunPending(), 1);
    restoreExecutor_.RunPending();
    serviceExecutor_.RunPending();
    EXPECT_NE(child.State(), 'T');
    EXPECT_FALSE(child.Wait(std::chrono::milliseconds(0))) << "it runs on";
    EXPECT_TRUE(log_.ContainsSubstring("Failed to suspend process"));
    EXPECT_TRUE(log_.ContainsSubstring("Failed to terminate process"));
    EXPECT_TRUE(log_.ContainsSubstring("failed: its changes are judged again"));
    EXPECT_FALSE(manager_->IsSuspiciousProcess(process)) << "its next change is judged";

    // It goes on: its next change is judged again and detected.
    ChangeFiles(process, {files[0], files[2]});
    manager_->MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                    DetectionEventKind::DataChange, HeuristicType::Encryption, 900);
    const auto status = child.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    restoreExecutor_.RunPending();
    serviceExecutor_.RunPending();
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(ReadFileText(*Fs::ToNativePath(files[i])), originals[i]) << i;
    }
    EXPECT_TRUE(log_.ContainsSubstring("is detected again after its termination failed: trying to stop it again"));
    EXPECT_TRUE(manager_->IsSuspiciousProcess(process));
}

// A real attacker whose stop failed, the service killed (-9) a second later, the record handed to
// the next run, which takes the driver session over: the attacker was not decided. Going on, it is
// stopped at its next detection and every file it changed comes back; ended, its files come back
// at the detection its told-again notices make; held with its termination failed after its
// restore, it is decided again at once and ended.
TEST_F(ManagerThroughStandInTest, AnAttackerWhoseStopFailedIsStoppedAndRestoredByTheNextRun)
{
    enum class Then { GoesOn, Ends, Held };
    struct Case {
        const char* name;
        int working;  // opens of the attacker that work before one fails
        Then then;
    };
    const Case cases[] = {
        {"its suspension failed, it goes on", 0, Then::GoesOn},
        {"its suspension failed, it ends", 0, Then::Ends},
        {"held, its termination failed after its owed restore", 1, Then::Held},
    };
    const std::vector<std::wstring> files = {L"C:\\Data\\a.txt", L"C:\\Data\\b.txt", L"C:\\Data\\c.txt"};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Morvane::Testing::TempDir folder;
        const auto recordFile = folder.Path() / "SuspendedProcesses.json";
        std::int64_t now = 5'000'000'000'000;
        const auto clock = [&now] { return now; };
        ChildProcess child({"sleep", "60"});
        ProcessInfo process = Known(child, L"Z:\\usr\\bin\\sleep");
        const auto originals = WriteOriginals(files);
        ChangeFiles(process, {files[0], files[1]});

        // The first run: the attacker's stop fails. The question of one whose suspension failed is
        // never answered (the run dies while it waits); nothing answers it later.
        cloud_.AnswerAtOnce(item.then == Then::Held ? std::optional<bool>(false) : std::nullopt);
        auto firstRecord = std::make_shared<Protection::SuspensionRecordFile>(recordFile, nullptr, clock);
        MakeManager(process, false,
                    std::make_shared<FirstOpensFail>(static_cast<std::uint32_t>(child.Pid()), 1, item.working),
                    firstRecord);
        manager_->DecideLeftSuspensions({"SESSION-A", false});
        manager_->MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                        DetectionEventKind::DataChange, HeuristicType::Encryption, 900);
        if (item.then == Then::Held) {
            ASSERT_TRUE(WaitForState(child, 'T'));
            serviceExecutor_.RunPending();
            restoreExecutor_.RunPending();
            serviceExecutor_.RunPending();
            ASSERT_TRUE(log_.ContainsSubstring("Failed to terminate process"));
            EXPECT_EQ(child.State(), 'T') << "held";
        } else {
            ASSERT_TRUE(log_.ContainsSubstring("Failed to suspend process"));
            EXPECT_NE(child.State(), 'T');
        }
        // Killed (-9) while the cloud is asked or after the restore: nothing of the run goes on.
        std::unique_ptr<SuspiciousProcessManager> deadManager = std::move(manager_);
        std::unique_ptr<Protection::Windows::ProcessFamilySuspender> deadSuspender = std::move(suspender_);
        std::shared_ptr<Windows::FileRestoration> deadRestoration = restoration_;
        firstRecord.reset();
        now += 1'000'000'000;

        if (item.then == Then::GoesOn) {
            ChangeFiles(process, {files[2]});
        } else if (item.then == Then::Ends) {
            ASSERT_EQ(::kill(child.Pid(), SIGKILL), 0);
            ASSERT_TRUE(child.Wait(std::chrono::seconds(10)));
            process.running = false;
            processes_.AddProcess(process);
        }

        // The next run takes the session over and gets the attacker's notices again with its new ones.
        cloud_.AnswerAtOnce(false);
        MakeManager(process, false, nullptr,
                    std::make_shared<Protection::SuspensionRecordFile>(recordFile, nullptr, clock));
        manager_->DecideLeftSuspensions({"SESSION-A", true});
        if (item.then != Then::Held) {
            manager_->MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                            DetectionEventKind::DataChange, HeuristicType::Encryption, 900);
        }
        serviceExecutor_.RunPending();
        restoreExecutor_.RunPending();
        serviceExecutor_.RunPending();
        EXPECT_FALSE(log_.ContainsSubstring("was decided by an earlier run"));
        if (item.then != Then::Ends) {
            const auto status = child.Wait(std::chrono::seconds(10));
            ASSERT_TRUE(status) << "not stopped: " << testing::PrintToString(log_.Messages());
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(ReadFileText(*Fs::ToNativePath(files[i])), originals[i]) << i;
        }
        manager_.reset();
        suspender_.reset();
        deadManager.reset();
        deadSuspender.reset();
        log_.Clear();
    }
}

TEST_F(ManagerThroughStandInTest, ADetectionTheStoppingServiceCannotDecideLeavesNoProcessStopped)
{
    for (const bool waitForUser : {false, true}) {
        SCOPED_TRACE(waitForUser ? "waiting for the user: resumed" : "terminating: ended");
        ChildProcess child({"sleep", "60"});
        const ProcessInfo process = Known(child, L"Z:\\usr\\bin\\sleep");
        MakeManager(process);
        if (waitForUser) {
            auto document = std::make_shared<Protection::Cfg::FileProtection>();
            document->WaitForUserAction = true;
            manager_->Update(nullptr, document);
        }
        manager_->MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                        DetectionEventKind::DataChange, HeuristicType::Encryption, 900);
        ASSERT_TRUE(WaitForState(child, 'T'));
        serviceExecutor_.Stop();  // the service stops while the cloud is asked
        ASSERT_TRUE(cloud_.Answer(false));
        if (waitForUser) {
            EXPECT_TRUE(WaitForState(child, 'S')) << "state " << child.State();
        } else {
            const auto status = child.Wait(std::chrono::seconds(10));
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
        }
        EXPECT_TRUE(alerter_.Calls().empty()) << "no decision was made";
        manager_.reset();
        suspender_.reset();
    }
}

// The driver API library counts the stops of each injected thread. An injector with three
// injected-thread records in the host has the host's thread held for its threat; the user's
// allow lets it run again, a second allow finds nothing to do, and the host detected again is not
// left held without a threat. The thread states are read from /proc ("t": held by the tracer).
TEST_F(ManagerThroughStandInTest, AnAllowedInjectionLeavesNoInjectedThreadOfTheHostHeld)
{
    ChildProcess host({"sleep", "60"});
    ChildProcess injector({"sleep", "60"});
    const auto [target, source] = InjectedThread(host, injector);
    processes_.injectedThreadsBySource =
        Protection::InjectedThreads{{1, target.internalId}, {2, target.internalId}, {3, target.internalId}};
    MakeManager(target, true);
    auto document = std::make_shared<Protection::Cfg::FileProtection>();
    document->WaitForUserAction = true;
    manager_->Update(nullptr, document);
    const std::array<Common::ProcessID<Common::InternalTag>, 1> injectors = {source.internalId};

    manager_->MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange, HeuristicType::Encryption, 40);
    ASSERT_EQ(host.State(), 't') << "the injected thread alone is held";
    ASSERT_EQ(injector.State(), 'T');
    // The threat names the host once; it holds one stop per record, all let go by the allow.
    const std::vector<Common::ProcessID<Common::InternalTag>> named = actions_->FindThreat(1);
    ASSERT_EQ(named, (std::vector<Common::ProcessID<Common::InternalTag>>{target.internalId}));

    EXPECT_EQ(actions_->PerformUserAction(1, Protocol::UserActionType::AllowProcess), Protocol::UserActionResult::Success);
    EXPECT_TRUE(WaitForState(host, 'S')) << "state " << host.State();
    EXPECT_TRUE(WaitForState(injector, 'S')) << "state " << injector.State();
    EXPECT_EQ(actions_->PerformUserAction(1, Protocol::UserActionType::AllowProcess), Protocol::UserActionResult::Success)
        << "nothing is held any more: nothing to do";

    // Detected again: the injector is marked already and no threat is added, so nothing stays held.
    manager_->MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange, HeuristicType::Encryption, 40);
    EXPECT_TRUE(WaitForState(host, 'S')) << "state " << host.State();
    EXPECT_TRUE(actions_->FindThreat(2).empty());
}

// A multi-injection threat survives a kill (-9) of the service with its host, whether the user
// ended the injector or the threat still waits for the answer: the next run, which takes the
// driver session over, offers the threat again, naming the host, and the user's restore then
// brings back the files the injected code changed in the host.
TEST_F(ManagerThroughStandInTest, AnInjectionThreatSurvivesAKillWithItsHostAndTheirRestore)
{
    for (const bool terminated : {true, false}) {
        SCOPED_TRACE(terminated ? "the user ended the injector" : "the threat waits for the answer");
        Morvane::Testing::TempDir folder;
        const auto recordFile = folder.Path() / "SuspendedProcesses.json";
        ChildProcess host({"sleep", "60"});
        ChildProcess injector({"sleep", "60"});
        const auto [target, source] = InjectedThread(host, injector);
        processes_.injectedThreadsBySource = Protection::InjectedThreads{{1, target.internalId}};
        const std::vector<std::wstring> files = {terminated ? L"C:\\Data\\a.txt" : L"C:\\Data\\c.txt",
                                                 terminated ? L"C:\\Data\\b.txt" : L"C:\\Data\\d.txt"};
        const auto originals = WriteOriginals(files);
        ChangeFiles(target, files);
        const auto waitingForTheUser = [this] {
            auto document = std::make_shared<Protection::Cfg::FileProtection>();
            document->WaitForUserAction = true;
            manager_->Update(nullptr, document);
            actions_->RestoreFilesCallback = [this](const ProcessInfo& process, std::function<void()> done) {
                restoration_->RestoreFiles(process, false, std::move(done));
            };
            actions_->RemoveSuspiciousProcessCallback = [this](const ProcessInfo& process) {
                manager_->UnmarkSuspiciousProcess(process);
            };
        };

        MakeManager(target, true, nullptr, std::make_shared<Protection::SuspensionRecordFile>(recordFile));
        waitingForTheUser();
        manager_->DecideLeftSuspensions({"SESSION-A", false});
        const std::array<Common::ProcessID<Common::InternalTag>, 1> injectors = {source.internalId};
        manager_->MarkMultiProcessInjection(target, injectors, DetectionEventKind::DataChange,
                                            HeuristicType::Encryption, 40);
        ASSERT_EQ(actions_->FindThreat(1),
                  (std::vector<Common::ProcessID<Common::InternalTag>>{target.internalId}));
        if (terminated) {
            ASSERT_EQ(actions_->PerformUserAction(1, Protocol::UserActionType::TerminateProcess),
                      Protocol::UserActionResult::Success);
            ASSERT_TRUE(injector.Wait(std::chrono::seconds(10)));
        }
        // Killed (-9), before the user's restore.
        std::unique_ptr<SuspiciousProcessManager> deadManager = std::move(manager_);
        std::unique_ptr<Protocol::UserActionManager> deadActions = std::move(actions_);
        std::unique_ptr<Protection::Windows::ProcessFamilySuspender> deadSuspender = std::move(suspender_);
        ASSERT_NE(ReadFileText(*Fs::ToNativePath(files[0])), originals[0]);
        if (terminated) {
            // The host's held code was asked to end: the kernel ends the host as its holder dies.
            ASSERT_EQ(::kill(host.Pid(), SIGKILL), 0);
            ASSERT_TRUE(host.Wait(std::chrono::seconds(10)));
        }

        log_.Clear();
        MakeManager(target, true, nullptr, std::make_shared<Protection::SuspensionRecordFile>(recordFile));
        waitingForTheUser();
        manager_->DecideLeftSuspensions({"SESSION-A", true});
        EXPECT_TRUE(log_.ContainsSubstring(terminated ? "before its files were restored: its threat is offered again"
                                                      : "and the user had not answered: its threat is offered again"))
            << testing::PrintToString(log_.Messages());
        EXPECT_EQ(log_.ContainsSubstring("whose injected code an earlier run of the service held because it could "
                                         "not be ended alone, has ended"),
                  terminated);
        ASSERT_EQ(actions_->FindThreat(1), (std::vector<Common::ProcessID<Common::InternalTag>>{target.internalId}))
            << "the injector's threat, naming its host";
        ASSERT_EQ(actions_->PerformUserAction(1, Protocol::UserActionType::RestoreFiles),
                  Protocol::UserActionResult::Success);
        restoreExecutor_.RunPending();
        serviceExecutor_.RunPending();
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(ReadFileText(*Fs::ToNativePath(files[i])), originals[i]) << i;
        }
        EXPECT_EQ(actions_->PerformUserAction(1, terminated ? Protocol::UserActionType::Completed
                                                            : Protocol::UserActionType::AllowProcess),
                  Protocol::UserActionResult::Success);
        manager_.reset();
        actions_.reset();
        suspender_.reset();
        deadManager.reset();
        deadActions.reset();
        deadSuspender.reset();
    }
}

TEST_F(ManagerThroughStandInTest, WithAutomaticRestoreAndNoChangedFileTheRealTimeEventIsSentOnce)
{
    ChildProcess child({"sleep", "60"});
    const ProcessInfo process = Known(child, L"Z:\\usr\\bin\\sleep");
    MakeManager(process);
    DetectAndDecide(child, process);
    ASSERT_TRUE(child.Wait(std::chrono::seconds(10)));
    const auto calls = analytics_.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "RegisterSendRealTimeEvent 1"), 1) << testing::PrintToString(calls);
}

TEST_F(ManagerThroughStandInTest, AnImageOnlyItsUserCanReadIsHashedThroughImpersonation)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "running as another user and reading as that user needs root";
    }
    // A copy of the image that only user 65534 may read, in a folder that user may pass.
    const auto folder = imageFolder_.Path();
    std::filesystem::permissions(folder, std::filesystem::perms(0711));
    const auto image = folder / "busyworker";
    std::filesystem::copy_file("/usr/bin/sleep", image);
    ASSERT_EQ(chown(image.c_str(), 65534, 65534), 0);
    std::filesystem::permissions(image, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

    ChildProcess child(ChildProcess::AsUser(65534, 65534, {image.string(), "60"}));
    ASSERT_TRUE(child.WaitForUser(65534, std::chrono::seconds(10)));
    std::wstring imagePath = L"Z:" + Morvane::Platform::Text::Utf8ToWide(image.string());
    std::replace(imagePath.begin(), imagePath.end(), L'/', L'\\');
    const ProcessInfo process = Known(child, imagePath);
    const std::vector<std::wstring> files = {L"C:\\Data\\a.txt"};
    const auto originals = WriteOriginals(files);
    ChangeFiles(process, files);
    MakeManager(process);

    std::string hash;
    {
        // The service's own identity cannot read the image: only the user's can.
        WithoutFileReadOverride reduced;
        ASSERT_TRUE(reduced.Dropped());
        hash = DetectAndDecide(child, process);
    }
    EXPECT_TRUE(log_.ContainsSubstring("Calculating of hash through impersonation for Process"));
    EXPECT_EQ(hash, Sha256SumOf(image));
    EXPECT_TRUE(child.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(ReadFileText(*Fs::ToNativePath(files[0])), originals[0]);
}

// A snapshot store of four copies, the user's answers and threat expiry over the real user
// action manager, as the service wires them.
class ManagerOverASmallStoreTest : public ManagerThroughStandInTest {
protected:
    ManagerOverASmallStoreTest() { maxFiles_ = 4; }

    // A new manager and user action manager for the process, with the settings given.
    void MakeManagerWith(const ProcessInfo& process, bool waitForUser)
    {
        manager_.reset();
        actions_.reset();
        suspender_.reset();
        Cfg::UserActionManager cleanUp;
        cleanUp.CleanUpIntervalMinutes = 1;
        cleanUp.ActionExpireDurationMinutes = 1;
        actionSettings_ = cleanUp;
        MakeManager(process, true);
        actions_->RestoreFilesCallback = [this](const ProcessInfo& changer, std::function<void()> done) {
            restoration_->RestoreFiles(changer, false, std::move(done));
        };
        actions_->ReleaseSnapshotsCallback = [this](const ProcessInfo& changer) {
            restoration_->ReleaseSnapshots(changer);
        };
        actions_->Start();
        auto document = std::make_shared<Protection::Cfg::FileProtection>();
        document->WaitForUserAction = waitForUser;
        manager_->Update(nullptr, document);
    }

    // Marks the process and answers "not found" from the cloud: the settings' decision runs.
    void Detect(const ProcessInfo& process)
    {
        manager_->MarkSuspiciousProcess(process, FileIOContextFlags(FileIOContext::UntrustedProcess),
                                        DetectionEventKind::DataChange, HeuristicType::Encryption, 900);
        ASSERT_TRUE(cloud_.Answer(false));
        serviceExecutor_.RunPending();
        restoreExecutor_.RunPending();
        serviceExecutor_.RunPending();
    }

    static std::vector<std::wstring> Files(const std::wstring& prefix, int count)
    {
        std::vector<std::wstring> files;
        for (int i = 1; i <= count; ++i) {
            files.push_back(L"C:\\Data\\" + prefix + std::to_wstring(i) + L".txt");
        }
        return files;
    }
};

// A detection that leaves the service's hands with no restore to come (the user lets the process
// run, closes its threat, lets it expire, or the settings only alert) keeps nothing in the store:
// the process, running on, changes more files than the store holds, and an attacker found after
// it still gets every file back.
TEST_F(ManagerOverASmallStoreTest, ADetectionLetGoWithoutARestoreLeavesALaterAttackersRestoreWhole)
{
    enum class Exit { AllowProcess, Completed, Expired, AlertOnly };
    struct Case {
        const char* name;
        Exit exit;
    };
    const Case cases[] = {{"answered AllowProcess", Exit::AllowProcess},
                          {"answered Completed", Exit::Completed},
                          {"its threat expired", Exit::Expired},
                          {"the settings only alert", Exit::AlertOnly}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring round = std::to_wstring(&c - cases);
        ChildProcess found({"sleep", "60"});
        const ProcessInfo process = Known(found, L"Z:\\usr\\bin\\sleep");
        const std::vector<std::wstring> earlier = Files(L"found" + round + L"-", 2);
        WriteOriginals(earlier);
        ChangeFiles(process, earlier);
        MakeManagerWith(process, c.exit != Exit::AlertOnly);
        Detect(process);
        if (c.exit != Exit::AlertOnly) {
            ASSERT_TRUE(WaitForState(found, 'T'));
            const Protocol::ThreatId threat = 1;
            switch (c.exit) {
            case Exit::AllowProcess:
                ASSERT_EQ(actions_->PerformUserAction(threat, Protocol::UserActionType::AllowProcess),
                          Protocol::UserActionResult::Success);
                break;
            case Exit::Completed:
                ASSERT_EQ(actions_->PerformUserAction(threat, Protocol::UserActionType::Completed),
                          Protocol::UserActionResult::Success);
                break;
            default:
                clock_.Advance(std::chrono::minutes(2));
                ASSERT_TRUE(timer_.Fire());
                ASSERT_TRUE(actions_->FindThreat(threat).empty());
                break;
            }
            restoreExecutor_.RunPending();
        }
        // Running on, it changes more files than the store holds.
        const std::vector<std::wstring> later = Files(L"later" + round + L"-", 6);
        WriteOriginals(later);
        ChangeFiles(process, later);

        ChildProcess attacker({"sleep", "60"});
        const ProcessInfo attackerInfo = Known(attacker, L"Z:\\usr\\bin\\sleep");
        const std::vector<std::wstring> documents = Files(L"doc" + round + L"-", 2);
        const auto originals = WriteOriginals(documents);
        ChangeFiles(attackerInfo, documents);
        auto automatic = std::make_shared<Protection::Cfg::FileProtection>();
        automatic->AutoTerminate = true;
        automatic->AutoFileRestore = true;
        manager_->Update(nullptr, automatic);
        Detect(attackerInfo);
        ASSERT_TRUE(attacker.Wait(std::chrono::seconds(10)));
        for (std::size_t i = 0; i < documents.size(); ++i) {
            EXPECT_EQ(ReadFileText(*Fs::ToNativePath(documents[i])), originals[i]) << i;
        }
    }
}

// A restore that could not write one file back is tried again at the user's next RestoreFiles,
// and that file's copy is still there, however many changes another program made in between.
TEST_F(ManagerOverASmallStoreTest, ARestoreRefusedForOneFileBringsItBackWhenTriedAgainAfterOtherChanges)
{
    ChildProcess attacker({"sleep", "60"});
    const ProcessInfo process = Known(attacker, L"Z:\\usr\\bin\\sleep");
    const std::vector<std::wstring> documents = Files(L"doc", 3);
    const auto originals = WriteOriginals(documents);
    ChangeFiles(process, documents);
    MakeManagerWith(process, true);
    Detect(process);
    const Protocol::ThreatId threat = 1;
    ASSERT_EQ(actions_->PerformUserAction(threat, Protocol::UserActionType::TerminateProcess),
              Protocol::UserActionResult::Success);
    ASSERT_TRUE(attacker.Wait(std::chrono::seconds(10)));

    // A folder where the second document was: its copy cannot be put back over it.
    const auto second = *Fs::ToNativePath(documents[1]);
    std::filesystem::remove(second);
    std::filesystem::create_directory(second);
    ASSERT_EQ(actions_->PerformUserAction(threat, Protocol::UserActionType::RestoreFiles),
              Protocol::UserActionResult::Success);
    restoreExecutor_.RunPending();
    serviceExecutor_.RunPending();
    EXPECT_EQ(ReadFileText(*Fs::ToNativePath(documents[0])), originals[0]);
    std::filesystem::remove(second);

    ChildProcess other({"sleep", "60"});
    const ProcessInfo otherInfo = Known(other, L"Z:\\usr\\bin\\sleep");
    const std::vector<std::wstring> changes = Files(L"other", 10);
    WriteOriginals(changes);
    ChangeFiles(otherInfo, changes);

    ASSERT_EQ(actions_->PerformUserAction(threat, Protocol::UserActionType::RestoreFiles),
              Protocol::UserActionResult::Success);
    restoreExecutor_.RunPending();
    serviceExecutor_.RunPending();
    for (std::size_t i = 0; i < documents.size(); ++i) {
        EXPECT_EQ(ReadFileText(*Fs::ToNativePath(documents[i])), originals[i]) << i;
    }
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Detection
