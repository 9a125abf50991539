/*
 * Lets a test drive the suspicious-process manager and check the order of its calls across
 * different collaborators. Each Sequenced class passes a call on to a recording fake and also adds
 * a line to one shared Sequence, so a suspension, a cloud query and an alert end up in a single
 * list. ManagerRig owns the sequence, the fakes and the manager wired to them, and ManagerFixture
 * turns it into a GoogleTest fixture. A test usually calls Configure with the flags it needs, acts
 * on manager_, then reads sequence_.Lines(). The order of the rig's members matters, since the
 * manager and the wrappers hold on to objects declared before them.
 */
#pragma once

// The suspicious-process manager over the recording fakes of its collaborators, with one
// ordered record of the calls that make up a decision (suspension, restoration, cloud query,
// trust status, termination, resumption, analytics), a manual clock and a manual service
// executor.

#include "common/async/testing/ManualExecutor.h"
#include "common/crypto/testing/RecordingHashCalculator.h"
#include "common/testing/LogCapture.h"
#include "common/time/testing/ManualClock.h"
#include "config/types/ExtendedPath.h"
#include "detection/HashHexText.h"
#include "detection/manager/SuspiciousProcessManager.h"
#include "detection/testing/RecordingCloudWhiteList.h"
#include "metrics/testing/RecordingAnalyticsCollector.h"
#include "metrics/testing/RecordingStatisticsCollector.h"
#include "protection/paths/windows/PathExtractionVisitor.h"
#include "protection/testing/RecordingProcessInfoCollection.h"
#include "protection/testing/RecordingProcessMonitor.h"
#include "protection/testing/RecordingProcessSuspender.h"
#include "protection/testing/RecordingSuspensionRecord.h"
#include "protocol/testing/RecordingUserActionManager.h"
#include "protocol/testing/RecordingUserAlerter.h"
#include "restoration/testing/RecordingFileInfoProvider.h"
#include "restoration/testing/RecordingFileRestoration.h"
#include "updates/testing/RecordingFilteringListManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::Testing {

// The calls of every fake below, in the order they came.
class Sequence {
public:
    // The lock lets fakes add lines from different threads; the order is then the one in which
    // they got the lock.
    void Add(std::string line)
    {
        std::lock_guard guard(lock_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so the caller can compare it while other calls still add
    // lines.
    std::vector<std::string> Lines() const
    {
        std::lock_guard guard(lock_);
        return lines_;
    }
    // Lets a test drop the lines of its set-up and check only what the next step adds.
    void Clear()
    {
        std::lock_guard guard(lock_);
        lines_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// Every override runs the recording fake first and then copies the text of its newest call into
// the sequence, so both records use the same wording. The fake's answer is handed back unchanged,
// which keeps any answer a test has set on it in force.
class SequencedSuspender final : public Protection::Testing::RecordingProcessSuspender {
public:
    explicit SequencedSuspender(Sequence& sequence) : sequence_(sequence) {}
    bool SuspendInjectedThreads(const ProcessInfo& process) override
    {
        return Log(RecordingProcessSuspender::SuspendInjectedThreads(process));
    }
    bool ResumeInjectedThreads(const ProcessInfo& process) override
    {
        return Log(RecordingProcessSuspender::ResumeInjectedThreads(process));
    }
    bool TerminateInjectedThreads(const ProcessInfo& process) override
    {
        return Log(RecordingProcessSuspender::TerminateInjectedThreads(process));
    }
    bool Suspend(const ProcessInfo& process, bool wholeProcess) override
    {
        return Log(RecordingProcessSuspender::Suspend(process, wholeProcess));
    }
    bool Resume(const ProcessInfo& process) override { return Log(RecordingProcessSuspender::Resume(process)); }
    bool Terminate(const ProcessInfo& process) override { return Log(RecordingProcessSuspender::Terminate(process)); }
    void Adopt(const ProcessInfo& process) override
    {
        // Adopt returns nothing, so the value given to Log is a filler that is dropped.
        RecordingProcessSuspender::Adopt(process);
        Log(true);
    }

private:
    // The argument is evaluated before this body runs, so the base call has already been recorded
    // when the newest entry is read. Calling it without a base call first would log an older entry
    // again, or read from an empty list.
    bool Log(bool answer)
    {
        sequence_.Add(Calls().back());
        return answer;
    }
    Sequence& sequence_;
};

class SequencedRestoration final : public Tervalis::Testing::RecordingFileRestoration {
public:
    explicit SequencedRestoration(Sequence& sequence) : sequence_(sequence) {}
    void AddRestorationProcess(const ProcessInfo& process, const AffectedFileFunction& onFile) override
    {
        // Logged before the base call and with a text of its own, so lines that come from within
        // that call, for example through onFile, stand after this one. For internal id 7 the line
        // is "AddRestorationProcess 7".
        sequence_.Add("AddRestorationProcess " + std::to_string(process.internalId.Value()));
        RecordingFileRestoration::AddRestorationProcess(process, onFile);
    }
    void RestoreFiles(const ProcessInfo& process, bool reuse, Completion completion) override
    {
        // Here the base call comes first because its record supplies the text. Lines added while
        // it runs, for instance by a completion called at once, therefore stand before this one.
        RecordingFileRestoration::RestoreFiles(process, reuse, std::move(completion));
        sequence_.Add(Calls().back());
    }
    void RemoveRestorationProcess(const ProcessInfo& process) override
    {
        RecordingFileRestoration::RemoveRestorationProcess(process);
        sequence_.Add(Calls().back());
    }

private:
    Sequence& sequence_;
};

// The file lists are moved into the base call, so the line is taken from the record of the fake
// and not from the arguments, which are spent by then.
class SequencedAnalytics final : public Metrics::Testing::RecordingAnalyticsCollector {
public:
    explicit SequencedAnalytics(Sequence& sequence) : sequence_(sequence) {}
    void RegisterRealTimeEvent(const ProcessInfo& process, std::int32_t kind, std::uint64_t timeframe,
                               std::vector<std::wstring> files) override
    {
        RecordingAnalyticsCollector::RegisterRealTimeEvent(process, kind, timeframe, std::move(files));
        sequence_.Add(Calls().back());
    }
    void RegisterSuspiciousProcess(Metrics::AlertId alertId, const ProcessInfo& process, std::int32_t kind,
                                   std::vector<std::wstring> files, std::uint64_t timeframe) override
    {
        RecordingAnalyticsCollector::RegisterSuspiciousProcess(alertId, process, kind, std::move(files), timeframe);
        sequence_.Add(Calls().back());
    }
    void RegisterSendRealTimeEvent(Metrics::AlertId alertId) override
    {
        RecordingAnalyticsCollector::RegisterSendRealTimeEvent(alertId);
        sequence_.Add(Calls().back());
    }

private:
    Sequence& sequence_;
};

// Only the two trust-status setters go into the sequence. Other calls are handled by the base
// class and have to be checked through its own record.
class SequencedProcessMonitor final : public Protection::Testing::RecordingProcessMonitor {
public:
    explicit SequencedProcessMonitor(Sequence& sequence) : sequence_(sequence) {}
    void SetProcessTrustStatus(const ProcessInfo& process, Protection::TrustStatus status) override
    {
        RecordingProcessMonitor::SetProcessTrustStatus(process, status);
        sequence_.Add(Calls().back());
    }
    void SetConnectionTrustStatus(const ConnectionInfo& connection, Protection::TrustStatus status) override
    {
        RecordingProcessMonitor::SetConnectionTrustStatus(connection, status);
        sequence_.Add(Calls().back());
    }

private:
    Sequence& sequence_;
};

// Wraps the cloud fake as a member and implements the interface itself, so starting and stopping
// are passed on without adding a line.
class SequencedCloudWhiteList final : public Protocol::CloudWhiteListInterface {
public:
    explicit SequencedCloudWhiteList(Sequence& sequence) : sequence_(sequence) {}
    void Start() override { cloud.Start(); }
    void Stop() override { cloud.Stop(); }
    void CheckProcess(const Common::Sha256Hash& hash, std::function<void(bool)> callback) override
    {
        // Logged before the call is passed on: if the callback runs inside it, the steps that
        // follow from the answer must stand after the query in the sequence.
        sequence_.Add("CheckProcess " + HashHexText(hash));
        cloud.CheckProcess(hash, std::move(callback));
    }
    // Public so that a test can set the answers of the inner fake, as the constructor of
    // ManagerRig does.
    RecordingCloudWhiteList cloud;

private:
    Sequence& sequence_;
};

// An absent id gives "-", which keeps it apart from an id of 0, shown as "0".
inline std::string Optional(const std::optional<std::uint64_t>& value)
{
    return value ? std::to_string(*value) : "-";
}

// Alerts as one line with the details a decision sets:
// "Alert <id> threat=<id|-> injection=0|1 suspended=0|1 recover=0|1 block=0|1 count=<n> files=<n>".
class SequencedAlerter final : public Tervalis::Testing::RecordingUserAlerter {
public:
    explicit SequencedAlerter(Sequence& sequence) : sequence_(sequence) {}
    std::uint64_t RaiseSuspiciousProcessAlert(const ProcessInfo& process, const FileInfo& image,
                                              boost::optional<PngIcon> icon, SuspiciousProcessAlertData data) override
    {
        // The line has to be built before data is moved into the base call, since its file list
        // may be empty afterwards. A suspended process 5 with threat 7, three detections and two
        // files gives "Alert 5 threat=7 injection=0 suspended=1 recover=0 block=0 count=3
        // files=2".
        const std::string line = "Alert " + std::to_string(process.internalId.Value()) +
                                 " threat=" + Optional(data.threatId) + " injection=" + Bit(data.injection) +
                                 " suspended=" + Bit(data.suspended) + " recover=" + Bit(data.recover) +
                                 " block=" + Bit(data.block) + " count=" + std::to_string(data.detectionCount) +
                                 " files=" + std::to_string(data.affectedFiles.size());
        sequence_.Add(line);
        return RecordingUserAlerter::RaiseSuspiciousProcessAlert(process, image, std::move(icon), std::move(data));
    }
    std::uint64_t RaiseSuspectedCryptominerAlert(const ProcessInfo& process, const FileInfo& image,
                                                 boost::optional<PngIcon> icon,
                                                 SuspectedCryptominerAlertData data) override
    {
        // Has its own prefix and fields, so a test can tell it from the general process alert. The
        // wide rule name is turned into UTF-8 because the sequence holds narrow strings.
        sequence_.Add("MinerAlert " + std::to_string(process.internalId.Value()) + " threat=" +
                      Optional(data.threatId) + " suspended=" + Bit(data.suspended) + " block=" + Bit(data.block) +
                      " rule=" + Platform::Text::WideToUtf8(data.ruleName));
        return RecordingUserAlerter::RaiseSuspectedCryptominerAlert(process, image, std::move(icon), std::move(data));
    }
    std::uint64_t RaiseSuspiciousConnectionAlert(const ConnectionInfo& connection, std::uint64_t detectionCount,
                                                 std::wstring hostName, std::wstring accountName,
                                                 std::vector<std::wstring> affectedFiles,
                                                 HeuristicResult suspectedReason) override
    {
        // Built before the names and the file list are moved on. The line identifies the
        // connection by its id and leaves out suspectedReason, which a test has to check in the
        // base record.
        sequence_.Add("ConnectionAlert " + std::to_string(connection.connectionId) + " count=" +
                      std::to_string(detectionCount) + " host=" + Platform::Text::WideToUtf8(hostName) +
                      " account=" + Platform::Text::WideToUtf8(accountName) +
                      " files=" + std::to_string(affectedFiles.size()));
        return RecordingUserAlerter::RaiseSuspiciousConnectionAlert(connection, detectionCount, std::move(hostName),
                                                                    std::move(accountName), std::move(affectedFiles),
                                                                    suspectedReason);
    }
    void RaiseMorvaneArchiveFileAccessedAlert(const FileInfo& image, boost::optional<PngIcon> icon,
                                              const ProcessInfo& process, const std::wstring& path,
                                              std::optional<std::uint64_t> threatId) override
    {
        // Only the icon is moved in this call; the path is passed by reference and stays usable,
        // so the order of logging and forwarding does not affect the text.
        sequence_.Add("ArchiveAlert " + std::to_string(process.internalId.Value()) + " " +
                      Platform::Text::WideToUtf8(path) + " threat=" + Optional(threatId));
        RecordingUserAlerter::RaiseMorvaneArchiveFileAccessedAlert(image, std::move(icon), process, path, threatId);
    }

private:
    static std::string Bit(bool value) { return value ? "1" : "0"; }
    Sequence& sequence_;
};

// Each override returns the threat id made by the fake, so the id the manager receives is the one
// a test can expect later in an alert line.
class SequencedUserActions final : public Protocol::Testing::RecordingUserActionManager {
public:
    explicit SequencedUserActions(Sequence& sequence) : sequence_(sequence) {}
    Protocol::ThreatId AddSuspiciousProcessAction(Protocol::InternalProcessId process) override
    {
        return Log(RecordingUserActionManager::AddSuspiciousProcessAction(process));
    }
    Protocol::ThreatId AddSuspiciousCryptominingProcessAction(Protocol::InternalProcessId process) override
    {
        return Log(RecordingUserActionManager::AddSuspiciousCryptominingProcessAction(process));
    }
    // The target list is passed on as the same non-const reference, so a change the base makes to
    // it reaches the caller.
    Protocol::ThreatId AddSuspiciousMultiInjectionAction(Protocol::InternalProcessId process,
                                                         std::vector<Protocol::InternalProcessId>& targets) override
    {
        return Log(RecordingUserActionManager::AddSuspiciousMultiInjectionAction(process, targets));
    }
    Protocol::ThreatId AddArchiveAccessProcessAction(Protocol::InternalProcessId process) override
    {
        return Log(RecordingUserActionManager::AddArchiveAccessProcessAction(process));
    }

private:
    // Works like Log in SequencedSuspender: the base call has run by the time the newest entry is
    // read.
    Protocol::ThreatId Log(Protocol::ThreatId id)
    {
        sequence_.Add(Calls().back());
        return id;
    }
    Sequence& sequence_;
};

// A pid of 0 means that none was chosen, and 4000 + internalId is used: internal id 7 gets
// system-wide id 4007. The two ids then differ, so a mix-up between them shows in a test.
inline ProcessInfo MakeProcess(std::uint64_t internalId, std::wstring image = L"C:\\Tools\\busyworker.exe",
                               std::uint32_t pid = 0)
{
    ProcessInfo process;
    process.internalId = Common::ProcessID<Common::InternalTag>(internalId);
    process.systemWideId = Common::ProcessID<Common::SystemWideTag>(pid != 0 ? pid : 4000 + internalId);
    process.imagePath = std::move(image);
    process.running = true;
    return process;
}

// Everything but the id, host and account is fixed, so two connections made with different ids
// still share the same SID, address and port. Host and account stay unset unless given, which lets
// a test cover a connection without names.
inline ConnectionInfo MakeConnection(std::uint64_t id, boost::optional<std::wstring> host = boost::none,
                                     boost::optional<std::wstring> account = boost::none)
{
    ConnectionInfo connection;
    connection.connectionId = id;
    connection.sid = L"S-1-5-21-1000";
    connection.address = L"10.0.0.5";
    connection.port = 445;
    connection.hostName = std::move(host);
    connection.accountName = std::move(account);
    return connection;
}

// The local path is built under its concrete type so that Path can be set, and ownership then
// moves into the returned pointer.
inline Tervalis::Cfg::ExtendedPathPtr LocalPathOf(const std::string& path)
{
    auto local = std::make_unique<Tervalis::Cfg::LocalPath>();
    local->Path = path;
    return Tervalis::Cfg::ExtendedPathPtr(std::move(local));
}

// waitForUser has three states, since a document can leave the setting out altogether; that is not
// the same as setting it to false. The other two are plain switches, off by default.
struct DocumentFlags {
    std::optional<bool> waitForUser;
    bool autoTerminate = false;
    bool autoRestore = false;
};

// The manager with every collaborator a recording fake.
struct ManagerRig {
    using FileProtection = Protection::Cfg::FileProtection;

    // Members are built in the order of their declaration, not of this list. Those missing here,
    // such as processes_, executor_ and clock_, are default-constructed, and they exist before
    // manager_ because they are declared above it.
    ManagerRig()
        : alerter_(sequence_),
          fileInfo_(std::make_shared<Tervalis::Testing::RecordingFileInfoProvider>()),
          suspender_(sequence_),
          monitor_(sequence_),
          analytics_(sequence_),
          statistics_(std::make_shared<Metrics::Testing::RecordingStatisticsCollector>()),
          cloud_(sequence_),
          userActions_(sequence_),
          hashes_(std::make_shared<Common::Testing::RecordingHashCalculator>()),
          restoration_(std::make_shared<SequencedRestoration>(sequence_)),
          record_(std::make_shared<Protection::Testing::RecordingSuspensionRecord>()),
          manager_(alerter_, processes_, fileInfo_, suspender_, monitor_, analytics_, *statistics_, cloud_, userActions_,
                   hashes_, executor_, std::make_unique<Protection::Windows::PathExtractionVisitor>(), clock_,
                   filteringLists_, restoration_, record_)
    {
        // Runs after the manager has been built, so the setting is in place for what a test does
        // but not during the manager's own construction.
        cloud_.cloud.AnswerAtOnce(false);
    }

    // A file-protection document with the flags.
    std::shared_ptr<FileProtection> Document(const DocumentFlags& flags)
    {
        // A new document is made on each call, so changing the flags later does not alter one that
        // the manager was given earlier. Fields not set here keep their defaults.
        auto document = std::make_shared<FileProtection>();
        document->WaitForUserAction = flags.waitForUser;
        document->AutoTerminate = flags.autoTerminate;
        document->AutoFileRestore = flags.autoRestore;
        return document;
    }
    // The first argument is null, so only the file-protection document is supplied. Calling it
    // again gives the manager a new set of flags in the middle of a test.
    void Configure(const DocumentFlags& flags) { manager_.Update(nullptr, Document(flags)); }

    // Uses the same conversion as the CheckProcess line, so a test can append it to "CheckProcess
    // " for the expected text. The sha256 of the hash fake must hold a value, as it is
    // dereferenced unchecked.
    std::string ImageHashHex() const { return HashHexText(*hashes_->sha256); }

    // Must stay the first member: the wrappers below keep a reference to it, and as the first one
    // built it is also the last one destroyed.
    Testing::Sequence sequence_;
    // Declared ahead of the manager, so the capture is already there while the manager is built
    // and still there while it is destroyed.
    Morvane::Testing::ScopedLogCapture log_;
    SequencedAlerter alerter_;
    Protection::Testing::RecordingProcessInfoCollection processes_;
    std::shared_ptr<Tervalis::Testing::RecordingFileInfoProvider> fileInfo_;
    SequencedSuspender suspender_;
    SequencedProcessMonitor monitor_;
    SequencedAnalytics analytics_;
    // The manager gets this one as a reference, so the pointer held here is what keeps the object
    // alive for it.
    std::shared_ptr<Metrics::Testing::RecordingStatisticsCollector> statistics_;
    SequencedCloudWhiteList cloud_;
    SequencedUserActions userActions_;
    std::shared_ptr<Common::Testing::RecordingHashCalculator> hashes_;
    Async::Testing::ManualExecutor executor_;
    Common::Testing::ManualClock clock_;
    Tervalis::Testing::RecordingFilteringListManager filteringLists_;
    std::shared_ptr<SequencedRestoration> restoration_;
    // Not in the sequence: tests look at its calls alone.
    std::shared_ptr<Protection::Testing::RecordingSuspensionRecord> record_;
    // Must stay the last member: it is built once all its collaborators exist and destroyed before
    // any of them, so its destructor can still call them.
    SuspiciousProcessManager manager_;
};

// GoogleTest makes a new fixture object for each test, so the sequence, clock and fakes start
// fresh every time. The rig has no GoogleTest base of its own and can also be combined with a
// parameterised fixture.
class ManagerFixture : public testing::Test, public ManagerRig {};

}  // namespace Morvane::Dravik::Tervalis::Detection::Testing
