/*
 * Declares the collector as one object with two inputs, reports through the Register calls and
 * settings through four Update overloads, and one output, the database it owns and uploads.
 * Waiting detections are joined to their later answers by alert ID, and file restores by process
 * ID. Three kinds of state are kept apart: maps and an image cache for executor tasks, a timer
 * pointer behind a mutex, and atomic switches that may be written while tasks read them.
 */
#pragma once

// The analytics collector: builds analytics events from the protection's reports, keeps the
// detections that wait for their outcome, stores events in the analytics database and uploads
// the database on its timer.
//
//   AnalyticsCollector analytics(executor, time, std::move(database), fileInfo, hashes, signatures,
//                                std::move(timer), processes, environment, interval, url, GetFileSize,
//                                3000, {caBundle});
//   analytics.Update(nullptr, settings);   // SendTelemetry; the three other documents likewise
//   analytics.Start();
//
// Every step runs on the "analytics" executor; self-defense reports read the time on the
// caller's thread and post the building of the event.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/async/ExecutorInterface.h"
#include "common/async/TimerInterface.h"
#include "common/crypto/HashCalculatorInterface.h"
#include "common/time/PosixTimeInterface.h"
#include "config/settings/FileProtection.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/Tervalis.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"
#include "contracts/metrics/AnalyticsCollectorInterface.h"
#include "metrics/AnalyticsEventBuilders.h"
#include "metrics/AnalyticsUploader.h"
#include "metrics/JsonDatabaseInterface.h"
#include "metrics/ReportedImageCache.h"
#include "contracts/updates/UpdatableInterface.h"

namespace Morvane::Dravik::Tervalis {
class EnvironmentInfoProviderInterface;
}

namespace Morvane::Dravik::Tervalis::Metrics {

class AnalyticsCollector final : public AnalyticsCollectorInterface,
                                 public UpdatableInterface<Cfg::Tervalis>,
                                 public UpdatableInterface<CryptominingProtection::Rules::Cfg::CryptominerRules>,
                                 public UpdatableInterface<Protection::Cfg::FileProtection>,
                                 public UpdatableInterface<Protection::Cfg::SelfDefense> {
public:
    // The executor, time, processes and environment are held by reference and must outlive the
    // collector. cacheCapacity applies to the reported-image cache; the map of last self-defense
    // events keeps to DefaultCapacity whatever is passed here.
    AnalyticsCollector(Async::ExecutorInterface& executor, const Common::PosixTimeInterface& time,
                       std::unique_ptr<JsonDatabaseInterface> database,
                       std::shared_ptr<FileInfoProviderInterface> fileInfo,
                       std::shared_ptr<Common::HashCalculatorInterface> hashes,
                       std::shared_ptr<Protection::SignatureVerifierInterface> signatures,
                       std::unique_ptr<Async::TimerInterface> timer,
                       Protection::ProcessInfoCollectionInterface& processes,
                       EnvironmentInfoProviderInterface& environment, std::chrono::nanoseconds uploadInterval,
                       std::string url, Analytics::FileSizeFunction fileSize,
                       std::size_t cacheCapacity = ReportedImageCache::DefaultCapacity,
                       AnalyticsTransport transport = {}, ReportedImageCache::RandomSource random = {});
    ~AnalyticsCollector() override;
    // Posted tasks and the timer callback hold this object's address, so it must not be copied or
    // moved.
    AnalyticsCollector(const AnalyticsCollector&) = delete;
    AnalyticsCollector& operator=(const AnalyticsCollector&) = delete;

    void Start() override;
    // May be called more than once; the destructor calls it too.
    void Stop() override;

    // Takes the timeframe before the files, while RegisterSuspiciousProcess takes the files first.
    void RegisterRealTimeEvent(const ProcessInfo& process, std::int32_t detectionKind,
                               std::uint64_t detectionTimeframe, std::vector<std::wstring> modifiedFiles) override;
    // Opens a pending event that RegisterSuspiciousProcessAction and RegisterFileRestore may
    // complete in either order; RegisterSendRealTimeEvent closes it. Amendments that come after
    // the closing call find no event.
    void RegisterSuspiciousProcess(AlertId alertId, const ProcessInfo& process, std::int32_t detectionKind,
                                   std::vector<std::wstring> modifiedFiles, std::uint64_t detectionTimeframe) override;
    void RegisterSuspiciousProcessAction(AlertId alertId, std::int32_t userAction) override;
    // Takes a process ID because a restore is not tied to one alert; it can mark several pending
    // events.
    void RegisterFileRestore(Common::ProcessID<Common::InternalTag> process, bool success) override;
    void RegisterSendRealTimeEvent(AlertId alertId) override;

    void RegisterCryptominingProtectionEvent(const ProcessInfo& process,
                                             CryptominingProtection::Rules::RuleTelemetry telemetry) override;
    // Opens a pending cryptomining event, which SendCryptominingProtectionEvent closes. File
    // restores are not recorded in these events.
    void RegisterSuspectedCryptominer(AlertId alertId, const ProcessInfo& process,
                                      CryptominingProtection::Rules::RuleTelemetry telemetry) override;
    void RegisterSuspiciousCryptominerAction(AlertId alertId, std::int32_t userAction) override;
    void SendCryptominingProtectionEvent(AlertId alertId) override;

    void RegisterBackupArchiveAccess(const ProcessInfo& process, const std::wstring& archivePath) override;
    void RegisterProcessAccess(const ProcessInfo& process, bool allowed) override;
    void RegisterRegistryAccess(const ProcessInfo& process, bool allowed, const std::wstring& registryPath) override;
    void RegisterSelfDefenseAccess(const ProcessInfo& process, bool flag, const std::wstring& text) override;

    // All four overloads ignore the previous document and judge by the current one alone. With a
    // null current document this one keeps its state, while the other three switch their
    // collection off.
    void Update(std::shared_ptr<Cfg::Tervalis> previous, std::shared_ptr<Cfg::Tervalis> current) override;
    void Update(std::shared_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules> previous,
                std::shared_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules> current) override;
    void Update(std::shared_ptr<Protection::Cfg::FileProtection> previous,
                std::shared_ptr<Protection::Cfg::FileProtection> current) override;
    void Update(std::shared_ptr<Protection::Cfg::SelfDefense> previous,
                std::shared_ptr<Protection::Cfg::SelfDefense> current) override;

private:
    std::int64_t NowMilliseconds() const;
    Analytics::EventSources Sources() const;
    // The four self-defense reports meet here. kind is the reporter's code, 0 to 3, which the
    // builder maps to the stored one.
    void RegisterSelfDefenseEvent(const ProcessInfo& process, std::int32_t kind, bool allowed,
                                  std::optional<std::wstring> text);
    // Must run on the executor, since it uses the image cache and lastSelfDefenseEvents_ without a
    // lock.
    void StoreSelfDefenseEvent(Common::ProcessID<Common::InternalTag> process, Analytics::SelfDefenseEvent event);
    void StoreEvent(const Analytics::Event& event);
    // Reached from the task posted by Start and from the timer callback.
    void SendAnalytics();
    void ScheduleUpload();

    Async::ExecutorInterface& executor_;
    const Common::PosixTimeInterface& time_;
    std::unique_ptr<JsonDatabaseInterface> database_;
    std::shared_ptr<FileInfoProviderInterface> fileInfo_;
    std::shared_ptr<Common::HashCalculatorInterface> hashes_;
    std::shared_ptr<Protection::SignatureVerifierInterface> signatures_;
    // Guards the uploadTimer_ pointer, so that Stop can't remove the timer while Start or
    // ScheduleUpload is arming it.
    std::mutex timerMutex_;
    // Null when none could be created or after Stop; both mean that no further upload is
    // scheduled.
    std::unique_ptr<Async::TimerInterface> uploadTimer_;
    Protection::ProcessInfoCollectionInterface& processes_;
    EnvironmentInfoProviderInterface& environment_;
    std::chrono::nanoseconds uploadInterval_;
    // Used for images read by path; for a running image the builder takes the size from the open
    // descriptor.
    Analytics::FileSizeFunction fileSize_;
    AnalyticsUploader uploader_;
    // One cache for real-time, cryptomining and self-defense events, keyed by image path without
    // regard to the kind.
    ReportedImageCache reportedImagePaths_;

    // Used on the executor only.
    std::unordered_map<AlertId, Analytics::RealTimeEvent> pendingRealTimeEvents_;
    // Alert IDs are looked up separately in the two pending maps, so one ID may stand in both.
    std::unordered_map<AlertId, Analytics::CryptominingProtectionEvent> pendingCryptominingEvents_;
    // The last self-defense event stored of each process, of at most ReportedImageCache's default
    // capacity of processes (past it, one goes to make room: an equal event of that process may
    // be stored again).
    std::unordered_map<Common::ProcessID<Common::InternalTag>, Analytics::SelfDefenseEvent> lastSelfDefenseEvents_;

    // The collection switches start as false, so reports that depend on them are dropped until
    // their document arrives.
    std::atomic<bool> collectCryptomining_{false};
    std::atomic<bool> collectFileProtection_{false};
    std::atomic<bool> collectSelfDefense_{false};
    // Has a meaning only once sendAnalyticsKnown_ is true; until then its false says nothing about
    // the settings.
    std::atomic<bool> sendAnalytics_{false};
    std::atomic<bool> sendAnalyticsKnown_{false};
};

}  // namespace Morvane::Dravik::Tervalis::Metrics
