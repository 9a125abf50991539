/*
 * Turns reports about processes into analytics events, stores them as JSON in a database and hands
 * that database to an uploader at intervals. Reports are posted to the executor, so the pending
 * maps and the image cache are used by tasks there and not on the reporting thread. A detection
 * that waits for an answer stays in a map under its alert ID: one call builds the event, later
 * calls amend it, and a send call stores it or drops it. The Update overloads set atomic switches,
 * which those tasks and SendAnalytics read when they run, not when the report was made.
 */
#include "metrics/AnalyticsCollector.h"

#include "common/identity/ProcessInfo.h"
#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis::Metrics {

namespace {

// The pending event's user-action code of an answer: 1 terminate -> 1, 0 allow -> 2, else none.
std::optional<std::int32_t> UserActionCode(std::int32_t userAction)
{
    switch (userAction) {
    case 1:
        return 1;
    case 0:
        return 2;
    // Any other answer has no code. Callers assign the result as it is, so such an answer also
    // clears a code that an earlier answer had set.
    default:
        return std::nullopt;
    }
}

const char* EnabledText(bool enabled)
{
    return enabled ? "enabled" : "disabled";
}

}  // namespace

// Nothing is posted and no timer is armed until Start, and the collection and sending switches
// begin as false. The timer may be null, which Start reports; the database and the three shared
// helpers are dereferenced later without a check and must be set.
AnalyticsCollector::AnalyticsCollector(Async::ExecutorInterface& executor, const Common::PosixTimeInterface& time,
                                       std::unique_ptr<JsonDatabaseInterface> database,
                                       std::shared_ptr<FileInfoProviderInterface> fileInfo,
                                       std::shared_ptr<Common::HashCalculatorInterface> hashes,
                                       std::shared_ptr<Protection::SignatureVerifierInterface> signatures,
                                       std::unique_ptr<Async::TimerInterface> timer,
                                       Protection::ProcessInfoCollectionInterface& processes,
                                       EnvironmentInfoProviderInterface& environment,
                                       std::chrono::nanoseconds uploadInterval, std::string url,
                                       Analytics::FileSizeFunction fileSize, std::size_t cacheCapacity,
                                       AnalyticsTransport transport, ReportedImageCache::RandomSource random)
    : executor_(executor),
      time_(time),
      database_(std::move(database)),
      fileInfo_(std::move(fileInfo)),
      hashes_(std::move(hashes)),
      signatures_(std::move(signatures)),
      uploadTimer_(std::move(timer)),
      processes_(processes),
      environment_(environment),
      uploadInterval_(uploadInterval),
      fileSize_(std::move(fileSize)),
      uploader_(std::move(url), std::move(transport)),
      reportedImagePaths_(cacheCapacity, std::move(random))
{
}

// Resetting an empty timer pointer does nothing, so an explicit Stop before destruction is fine.
AnalyticsCollector::~AnalyticsCollector()
{
    Stop();
}

// Makes one send attempt at once and then one per interval. After Stop the timer is gone, so a
// second Start would post a single attempt, log the warning and schedule nothing.
void AnalyticsCollector::Start()
{
    // Gives events left by earlier runs a chance to go out without waiting a whole interval. If
    // the service settings have not arrived when this task runs, it sends nothing, and the next
    // attempt is the timer's, because Update itself starts no send.
    executor_.Post([this] { SendAnalytics(); });
    std::lock_guard lock(timerMutex_);
    if (!uploadTimer_) {
        LOG_WARNING << "No timer could be created; Analytics upload won't be scheduled";
        return;
    }
    // The next expiry is set after SendAnalytics returns, so the interval counts from the end of
    // one attempt and two timer attempts don't overlap.
    uploadTimer_->ExpiresFromNow(uploadInterval_, [this] {
        SendAnalytics();
        ScheduleUpload();
    });
}

// Re-arms the timer from its own callback. It checks the pointer under the lock because Stop may
// have removed the timer while SendAnalytics was running; the chain of uploads then ends here
// without a warning.
void AnalyticsCollector::ScheduleUpload()
{
    std::lock_guard lock(timerMutex_);
    if (uploadTimer_) {
        uploadTimer_->ExpiresFromNow(uploadInterval_, [this] {
            SendAnalytics();
            ScheduleUpload();
        });
    }
}

// Ends the periodic uploads only. Reports that arrive afterwards are still posted and stored, and
// the database is left as it is.
void AnalyticsCollector::Stop()
{
    std::lock_guard lock(timerMutex_);
    uploadTimer_.reset();
}

// Chooses between keeping, clearing and uploading what is stored. The order matters:
// sendAnalytics_ starts as false, so testing it before sendAnalyticsKnown_ would clear the
// database before any settings were read.
void AnalyticsCollector::SendAnalytics()
{
    // Until the service settings arrive, nothing says whether sending is off: what earlier runs
    // stored is kept rather than thrown away.
    if (!sendAnalyticsKnown_) {
        LOG_INFO << "Skipping sending of analytics.";
        return;
    }
    if (!sendAnalytics_) {
        LOG_INFO << "Not sending analytics.";
        // The Register calls don't look at sendAnalytics_, so events can still be stored while
        // sending is off; each attempt removes what has gathered since the last one.
        database_->Clear();
        return;
    }
    // With all three collections off, stored events are kept, not cleared. One collection that is
    // on is enough to hand over the whole database, including events of the other kinds.
    if (!collectCryptomining_ && !collectFileProtection_ && !collectSelfDefense_) {
        LOG_INFO << "Skipping sending of analytics.";
        return;
    }
    uploader_.Send(*database_);
}

// Most events take their time inside the posted task, so a busy executor moves it later than the
// report. RegisterSelfDefenseEvent reads it before posting and avoids that shift.
std::int64_t AnalyticsCollector::NowMilliseconds() const
{
    return time_.Now(false).total_milliseconds();
}

// The result refers to members of this collector, except for a copy of the size function, so it
// must not outlive the collector. It is made afresh for each build.
Analytics::EventSources AnalyticsCollector::Sources() const
{
    return Analytics::EventSources{processes_, *fileInfo_, *signatures_, *hashes_, fileSize_};
}

// The common fields are read from the environment at this point, so an event that was pending for
// a while carries the product and system values of its storing, while its time is that of its
// building.
void AnalyticsCollector::StoreEvent(const Analytics::Event& event)
{
    Json::Value object = event.ToJson();
    Analytics::WriteCommonFields(object, environment_);
    database_->Write(std::move(object));
}

// Handles a detection that needs no later answer: the event gets user action 5 at once and never
// enters the pending map.
void AnalyticsCollector::RegisterRealTimeEvent(const ProcessInfo& process, std::int32_t detectionKind,
                                               std::uint64_t detectionTimeframe,
                                               std::vector<std::wstring> modifiedFiles)
{
    // The process is copied into the task because the caller's reference may be gone when it runs.
    // The lambda is mutable so that the file list can be moved on into the event.
    executor_.Post([this, process, detectionKind, detectionTimeframe, files = std::move(modifiedFiles)]() mutable {
        // Asked before building, so an image the cache turns down costs no hashing.
        if (reportedImagePaths_.CacheProcessPath(process.imagePath)) {
            StoreEvent(Analytics::BuildRealTimeEvent(Sources(), NowMilliseconds(), process, detectionKind,
                                                     std::move(files), detectionTimeframe, 5));
        }
    });
}

void AnalyticsCollector::RegisterSuspiciousProcess(AlertId alertId, const ProcessInfo& process,
                                                   std::int32_t detectionKind, std::vector<std::wstring> modifiedFiles,
                                                   std::uint64_t detectionTimeframe)
{
    executor_.Post([this, alertId, process, detectionKind, detectionTimeframe,
                    files = std::move(modifiedFiles)]() mutable {
        // emplace below leaves an existing entry untouched, so without this erase a reused alert
        // ID would keep the old event. It runs before the collection check, so a stale event goes
        // even while collection is off.
        if (pendingRealTimeEvents_.erase(alertId) > 0) {
            LOG_WARNING << "Real-time events analytics (RegisterSuspiciousProcess): Clearing existing alert ID "
                           "found in memory: "
                        << alertId;
        }
        if (!collectFileProtection_) {
            return;  // never to be sent: neither built (it hashes the images) nor kept
        }
        // The user action stays empty until RegisterSuspiciousProcessAction. The image cache is
        // not asked yet; that happens when the event is sent.
        pendingRealTimeEvents_.emplace(alertId,
                                       Analytics::BuildRealTimeEvent(Sources(), NowMilliseconds(), process,
                                                                     detectionKind, std::move(files),
                                                                     detectionTimeframe, std::nullopt));
    });
}

// Amends the pending event. An event registered before collection was switched off still takes the
// answer, although RegisterSendRealTimeEvent will drop it if collection stays off.
void AnalyticsCollector::RegisterSuspiciousProcessAction(AlertId alertId, std::int32_t userAction)
{
    executor_.Post([this, alertId, userAction] {
        const auto found = pendingRealTimeEvents_.find(alertId);
        if (found == pendingRealTimeEvents_.end() && !collectFileProtection_) {
            return;  // not kept while collection is off
        }
        if (found == pendingRealTimeEvents_.end()) {
            LOG_WARNING << "Real-time events analytics (RegisterSuspiciousProcessAction): No matching id found in "
                           "memory: "
                        << alertId;
            return;
        }
        found->second.userAction = UserActionCode(userAction);
    });
}

// The map is keyed by alert, not by process, so all entries are searched, and each pending event
// of this process gets the result. The builder's initial 0 becomes 1 on success or 2 on failure.
void AnalyticsCollector::RegisterFileRestore(Common::ProcessID<Common::InternalTag> process, bool success)
{
    executor_.Post([this, process, success] {
        bool matched = false;
        for (auto& [alertId, event] : pendingRealTimeEvents_) {
            if (event.processId == process) {
                event.restoreResult = success ? 1 : 2;
                matched = true;
            }
        }
        if (!matched && collectFileProtection_) {
            LOG_WARNING << "Real-time events analytics (RegisterFileRestore): No matching process ID found in "
                           "memory: "
                        << process.Value() << " (internal)";
        }
    });
}

// Finishes a pending event. It leaves the map whether it is stored, turned down by the image cache
// or dropped because collection is off, so a second call for the same alert while collection is on
// ends in the warning.
void AnalyticsCollector::RegisterSendRealTimeEvent(AlertId alertId)
{
    executor_.Post([this, alertId] {
        const auto found = pendingRealTimeEvents_.find(alertId);
        if (!collectFileProtection_) {
            // Never to be sent: the event goes now, not with the service.
            if (found != pendingRealTimeEvents_.end()) {
                pendingRealTimeEvents_.erase(found);
            }
            return;
        }
        if (found == pendingRealTimeEvents_.end()) {
            LOG_WARNING << "Real-time events analytics (RegisterSendRealTimeEvent): No matching alert ID found in "
                           "memory: "
                        << alertId;
            return;
        }
        if (reportedImagePaths_.CacheProcessPath(found->second.imagePath)) {
            StoreEvent(found->second);
            LOG_INFO << "Real time event for alert " << alertId << " was successfully added to database";
        }
        // Erased last, because the lines above still read the event through this iterator.
        pendingRealTimeEvents_.erase(found);
    });
}

void AnalyticsCollector::RegisterCryptominingProtectionEvent(const ProcessInfo& process,
                                                             CryptominingProtection::Rules::RuleTelemetry telemetry)
{
    executor_.Post([this, process, telemetry = std::move(telemetry)]() mutable {
        // The collection switch is tested first, so the cache is not asked about an image whose
        // event would not be stored.
        if (collectCryptomining_ && reportedImagePaths_.CacheProcessPath(process.imagePath)) {
            StoreEvent(Analytics::BuildCryptominingProtectionEvent(Sources(), NowMilliseconds(), process,
                                                                   std::move(telemetry)));
        }
    });
}

// Cryptomining counterpart of RegisterSuspiciousProcess, with a map of its own: the same alert ID
// in the real-time map is neither found nor replaced here.
void AnalyticsCollector::RegisterSuspectedCryptominer(AlertId alertId, const ProcessInfo& process,
                                                      CryptominingProtection::Rules::RuleTelemetry telemetry)
{
    executor_.Post([this, alertId, process, telemetry = std::move(telemetry)]() mutable {
        if (pendingCryptominingEvents_.erase(alertId) > 0) {
            LOG_WARNING << "Suspected Cryptominer events analytics (RegisterSuspectedCryptominer): Clearing "
                           "existing alert ID found in memory: "
                        << alertId;
        }
        if (!collectCryptomining_) {
            return;  // never to be sent: neither built (it hashes the images) nor kept
        }
        pendingCryptominingEvents_.emplace(
            alertId,
            Analytics::BuildCryptominingProtectionEvent(Sources(), NowMilliseconds(), process, std::move(telemetry)));
    });
}

void AnalyticsCollector::RegisterSuspiciousCryptominerAction(AlertId alertId, std::int32_t userAction)
{
    executor_.Post([this, alertId, userAction] {
        const auto found = pendingCryptominingEvents_.find(alertId);
        if (found == pendingCryptominingEvents_.end() && !collectCryptomining_) {
            return;  // not kept while collection is off
        }
        if (found == pendingCryptominingEvents_.end()) {
            LOG_WARNING << "Real-time events analytics (RegisterSuspiciousCryptominerAction): "
                        << "No matching ID found in memory: " << alertId;
            return;
        }
        // The answer goes through the same mapping as for real-time events: terminate (1) is kept
        // as 1, allow (0) as 2.
        found->second.userAction = UserActionCode(userAction);
    });
}

void AnalyticsCollector::SendCryptominingProtectionEvent(AlertId alertId)
{
    executor_.Post([this, alertId] {
        const auto found = pendingCryptominingEvents_.find(alertId);
        if (!collectCryptomining_) {
            // Never to be sent: the event goes now, not with the service.
            if (found != pendingCryptominingEvents_.end()) {
                pendingCryptominingEvents_.erase(found);
            }
            return;
        }
        if (found == pendingCryptominingEvents_.end()) {
            LOG_WARNING << "Cryptomining Protection events analytics (SendCryptominingProtectionEvent): "
                        << "No matching alert ID found in memory: " << alertId;
            return;
        }
        // The cache is shared with the other event kinds, so an earlier event of another kind for
        // this image counts here as well.
        if (reportedImagePaths_.CacheProcessPath(found->second.imagePath)) {
            StoreEvent(found->second);
        }
        pendingCryptominingEvents_.erase(found);
    });
}

// Access to a backup archive is reported with allowed fixed to false. Traced through the builder,
// kind 2 becomes code 4 and the result becomes 2, with the archive path as the text.
void AnalyticsCollector::RegisterBackupArchiveAccess(const ProcessInfo& process, const std::wstring& archivePath)
{
    RegisterSelfDefenseEvent(process, 2, false, archivePath);
}

// There is no text for a process access, so the stored event has no cd190 field; kind 0 becomes
// code 1.
void AnalyticsCollector::RegisterProcessAccess(const ProcessInfo& process, bool allowed)
{
    RegisterSelfDefenseEvent(process, 0, allowed, std::nullopt);
}

void AnalyticsCollector::RegisterRegistryAccess(const ProcessInfo& process, bool allowed,
                                                const std::wstring& registryPath)
{
    RegisterSelfDefenseEvent(process, 1, allowed, registryPath);
}

void AnalyticsCollector::RegisterSelfDefenseAccess(const ProcessInfo& process, bool flag, const std::wstring& text)
{
    RegisterSelfDefenseEvent(process, 3, flag, text);
}

void AnalyticsCollector::RegisterSelfDefenseEvent(const ProcessInfo& process, std::int32_t kind, bool allowed,
                                                  std::optional<std::wstring> text)
{
    // The callers wait on a driver decision: only the time is read here, the building (which may
    // hash a large image) runs on the executor.
    const std::int64_t time = NowMilliseconds();
    executor_.Post([this, time, process, kind, allowed, text = std::move(text)]() mutable {
        // Decided before the building hashes the images: an event that would be dropped costs nothing.
        if (!collectSelfDefense_ || reportedImagePaths_.Contains(process.imagePath)) {
            return;
        }
        StoreSelfDefenseEvent(process.internalId,
                              Analytics::BuildSelfDefenseEvent(Sources(), time, process, kind, allowed, std::move(text)));
    });
}

// Applies the last checks to a built event and remembers it for its process. The comparison is
// with the last stored event, not the last reported one: with a stored time of 0, an equal event
// at 3000 ms is dropped without moving the window, and one at 6000 ms no longer counts as equal.
void AnalyticsCollector::StoreSelfDefenseEvent(Common::ProcessID<Common::InternalTag> process,
                                               Analytics::SelfDefenseEvent event)
{
    // The switch is read again because settings may have changed while the image was being hashed.
    // CacheProcessPath is called here and not in the posting task, which only looks with Contains.
    if (!collectSelfDefense_ || !reportedImagePaths_.CacheProcessPath(event.imagePath)) {
        return;
    }
    const auto last = lastSelfDefenseEvents_.find(process);
    if (last != lastSelfDefenseEvents_.end() && Analytics::IsSameEvent(last->second, event)) {
        return;
    }
    StoreEvent(event);
    // A process already in the map has its entry replaced, so room is needed for a new process
    // only. The entry removed is whichever the unordered map lists first, not the oldest.
    if (last == lastSelfDefenseEvents_.end() && lastSelfDefenseEvents_.size() >= ReportedImageCache::DefaultCapacity) {
        lastSelfDefenseEvents_.erase(lastSelfDefenseEvents_.begin());
    }
    // The event is moved from here, so StoreEvent has to come before this line.
    lastSelfDefenseEvents_.insert_or_assign(process, std::move(event));
}

// A null document changes nothing and leaves the settings unknown, so stored events stay
// untouched. A document without the setting counts as consent to send.
void AnalyticsCollector::Update(std::shared_ptr<Cfg::Tervalis>, std::shared_ptr<Cfg::Tervalis> current)
{
    if (!current) {
        return;
    }
    bool send = true;
    if (current->Metrics.SendTelemetry) {
        send = *current->Metrics.SendTelemetry;
    } else {
        LOG_WARNING << "No SendTelemetry setting found in config, defaulting to 'true'";
    }
    // The value must be written before the known flag. In the other order a send attempt between
    // the two writes could see known settings with sending still at its initial false, and clear
    // the database.
    sendAnalytics_ = send;
    sendAnalyticsKnown_ = true;
    LOG_INFO << "Sending of analytics events: " << EnabledText(send);
}

// Unlike the service settings, a null document here switches collection off. Events already
// pending remain until their send call or a new report under the same alert ID removes them.
void AnalyticsCollector::Update(std::shared_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules>,
                                std::shared_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules> current)
{
    const bool collect = current && current->CollectTelemetry;
    collectCryptomining_ = collect;
    LOG_INFO << "Cryptomining Protection telemetry events: " << EnabledText(collect);
}

void AnalyticsCollector::Update(std::shared_ptr<Protection::Cfg::FileProtection>,
                                std::shared_ptr<Protection::Cfg::FileProtection> current)
{
    const bool collect = current && current->CollectTelemetry;
    collectFileProtection_ = collect;
    LOG_INFO << "File-protection telemetry events: " << EnabledText(collect);
}

void AnalyticsCollector::Update(std::shared_ptr<Protection::Cfg::SelfDefense>,
                                std::shared_ptr<Protection::Cfg::SelfDefense> current)
{
    const bool collect = current && current->CollectTelemetry;
    collectSelfDefense_ = collect;
    LOG_INFO << "Self-defense telemetry events: " << EnabledText(collect);
}

}  // namespace Morvane::Dravik::Tervalis::Metrics
