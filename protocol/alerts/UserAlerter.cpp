/*
 * Builds alert objects from what detection code reports and passes ownership of each one to
 * AlertSink on the calling thread. Process-related alerts share one filling step that asks the
 * process collection for its flags, while the others carry only their own data. MBR alerts must
 * also pass a per-process cache whose entries are removed by timers. The mutex guards that cache
 * and the timer factory, but not AlertSink, so the sink has to be set before other threads start
 * raising.
 */
#include "protocol/alerts/UserAlerter.h"

#include "common/logging/Logger.h"

#include <utility>

namespace Morvane::Dravik::Tervalis::Protocol {

// An empty factory is accepted, but then no MBR alert passes, the same state that Reset leaves
// behind.
UserAlerter::UserAlerter(TimerFactory timerFactory, Protection::ProcessInfoCollectionInterface& processes)
    : processes_(processes), timerFactory_(std::move(timerFactory))
{
}

// Members are destroyed in reverse order of declaration, so the cached timers end while the mutex
// and the factory still exist.
UserAlerter::~UserAlerter() = default;

void UserAlerter::Reset()
{
    // Both locals are declared outside the locked block so that what they take over is destroyed
    // after the mutex is released.
    std::unordered_map<std::uint64_t, std::unique_ptr<Async::TimerInterface>> timers;
    TimerFactory factory;
    {
        std::lock_guard lock(mutex_);
        // Cache and factory are emptied under one lock, so no raising thread can add a timer in
        // between. A removal that was already waiting for the mutex then finds no entry and
        // returns.
        timers.swap(mbrAlerts_);
        factory.swap(timerFactory_);
    }
    // The timers end here, outside the mutex; their removals do not run.
}

void UserAlerter::FillProcessAlert(ProcessAlert& alert, const ProcessInfo& process, const FileInfo& image,
                                   boost::optional<PngIcon> icon)
{
    // Has to be set before canBeBlackListed, which is worked out from it.
    alert.critical = processes_.IsMorvaneSigned(image);
    alert.interpreter = processes_.IsInterpreterImage(image);
    alert.canBeBlackListed = processes_.CanBeBlacklisted(image, alert.critical);
    alert.processInfo = process;
    alert.imageInfo = image;
    alert.icon = std::move(icon);
}

std::uint64_t UserAlerter::RaiseSuspiciousConnectionAlert(const ConnectionInfo& connection, std::uint64_t detectionCount,
                                                          std::wstring hostName, std::wstring accountName,
                                                          std::vector<std::wstring> affectedFiles,
                                                          Detection::HeuristicResult suspectedReason)
{
    // The id is taken before the sink check because the caller gets one even when no alert is
    // sent. It is kept in a local since the alert is gone once the sink has it.
    const std::uint64_t id = NextAlertId();
    if (!AlertSink) {
        return id;
    }
    LOG_INFO << "Raising alert for suspicious connection.";
    auto alert = std::make_unique<SuspiciousConnectionAlert>(id);
    alert->connectionInfo = connection;
    alert->detectionCount = detectionCount;
    alert->hostName = std::move(hostName);
    alert->accountName = std::move(accountName);
    alert->affectedFiles = std::move(affectedFiles);
    alert->suspectedReason = suspectedReason;
    AlertSink(std::move(alert));
    return id;
}

std::uint64_t UserAlerter::RaiseSuspiciousProcessAlert(const ProcessInfo& process, const FileInfo& image,
                                                       boost::optional<PngIcon> icon, SuspiciousProcessAlertData data)
{
    const std::uint64_t id = NextAlertId();
    if (!AlertSink) {
        return id;
    }
    LOG_INFO << "Raising alert for suspicious process.";
    auto alert = std::make_unique<SuspiciousProcessAlert>(id);
    FillProcessAlert(*alert, process, image, std::move(icon));
    TakeAlertData(*alert, std::move(data));
    AlertSink(std::move(alert));
    return id;
}

std::uint64_t UserAlerter::RaiseSuspectedCryptominerAlert(const ProcessInfo& process, const FileInfo& image,
                                                          boost::optional<PngIcon> icon,
                                                          SuspectedCryptominerAlertData data)
{
    const std::uint64_t id = NextAlertId();
    if (!AlertSink) {
        return id;
    }
    LOG_INFO << "Raising alert for suspected cryptominer.";
    auto alert = std::make_unique<SuspectedCryptominerAlert>(id);
    FillProcessAlert(*alert, process, image, std::move(icon));
    TakeAlertData(*alert, std::move(data));
    AlertSink(std::move(alert));
    return id;
}

void UserAlerter::RaiseMorvaneArchiveFileAccessedAlert(const FileInfo& image, boost::optional<PngIcon> icon,
                                                       const ProcessInfo& process, const std::wstring& path,
                                                       std::optional<std::uint64_t> threatId)
{
    if (!AlertSink) {
        return;
    }
    LOG_INFO << "Raising alert for Morvane archive file access.";
    // No id is returned here, so one is drawn only when an alert is really built.
    auto alert = std::make_unique<MorvaneArchiveFileAccessedAlert>(NextAlertId());
    FillProcessAlert(*alert, process, image, std::move(icon));
    alert->filePath = path;
    alert->threatId = threatId;
    AlertSink(std::move(alert));
}

void UserAlerter::RaiseMBRAccessedAlert(const std::wstring& path, const ProcessInfo& process, bool scsi,
                                        bool injectedCode, const FileInfo& image, boost::optional<PngIcon> icon)
{
    if (!AlertSink) {
        return;
    }
    LOG_INFO << "Raising alert for MBR access with process pid <" << process.internalId;
    // The check comes before NextAlertId and the collection look-ups, so a skipped repeat uses up
    // no id. It also records the process, so call it just once per alert.
    if (!PassMBRAlertsCache(process.internalId)) {
        return;
    }
    auto alert = std::make_unique<MBRAccessedAlert>(NextAlertId());
    FillProcessAlert(*alert, process, image, std::move(icon));
    alert->filePath = path;
    alert->injectedCode = injectedCode;
    alert->scsi = scsi;
    AlertSink(std::move(alert));
}

bool UserAlerter::PassMBRAlertsCache(Common::ProcessID<Common::InternalTag> process)
{
    std::lock_guard lock(mutex_);
    if (!timerFactory_) {
        return false;
    }
    // The factory runs under the mutex, which is not recursive, so it must not call Reset or raise
    // an MBR alert. For a repeat, try_emplace leaves this new timer unmoved and it is destroyed on
    // return.
    auto timer = timerFactory_();
    const auto [entry, added] = mbrAlerts_.try_emplace(process.Value(), std::move(timer));
    // A repeat does not re-arm the existing timer, so the interval counts from the alert that
    // passed: with one at 0 ms, another at 2000 ms is skipped, and one at 3500 ms passes if the
    // removal has run.
    if (!added) {
        LOG_WARNING << "[MBR Alerts Cache] Skipping alert for MBR access with process pid <" << process;
        return false;
    }
    // If the factory gave no timer, the entry has no expiry and blocks this process until Reset.
    if (entry->second) {
        // The handler takes the same mutex, so it must not run inside this call.
        entry->second->ExpiresFromNow(MBRAlertInterval, [this, process] { RemoveFromMBRAlertsCache(process); });
    }
    LOG_INFO << "[MBR Alerts Cache] Written alert cache for MBR access with process pid <" << process;
    return true;
}

void UserAlerter::RemoveFromMBRAlertsCache(Common::ProcessID<Common::InternalTag> process)
{
    // Declared before the lock because locals are destroyed in reverse order: the lock goes first,
    // then the timer.
    std::unique_ptr<Async::TimerInterface> expired;
    std::lock_guard lock(mutex_);
    const auto found = mbrAlerts_.find(process.Value());
    if (found == mbrAlerts_.end()) {
        return;
    }
    // The timer whose handler runs now ends after the mutex is released.
    expired = std::move(found->second);
    mbrAlerts_.erase(found);
    LOG_INFO << "[MBR Alerts Cache] Removed alert cache for MBR access with process pid <" << process;
}

void UserAlerter::RaiseInvalidNetworkRecoveryPathAlert(const std::string& path)
{
    if (!AlertSink) {
        return;
    }
    LOG_INFO << "Raising alert for invalid network recovery path.";
    auto alert = std::make_unique<InvalidNetworkRecoveryPathAlert>(NextAlertId());
    alert->path = path;
    AlertSink(std::move(alert));
}

void UserAlerter::RaiseUnsupportedBlackListPathAlert(const std::string& path)
{
    if (!AlertSink) {
        return;
    }
    LOG_INFO << "Raising alert for unsupported black list path.";
    auto alert = std::make_unique<UnsupportedBlackListPathAlert>(NextAlertId());
    alert->path = path;
    AlertSink(std::move(alert));
}

void UserAlerter::RaiseFailureToApplyServicePolicyAlert()
{
    if (!AlertSink) {
        return;
    }
    LOG_INFO << "Raising alert for failure to apply service state.";
    AlertSink(std::make_unique<FailureToApplyServicePolicyAlert>(NextAlertId()));
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
