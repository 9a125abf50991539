/*
 * Turns replaced settings documents into calls on the running service.
 * SubscribeConfigurationChanges builds one shared ConfigurationSubscriptions and installs its
 * handlers on the updaters, while most filtering lists go straight to a single receiver. A handler
 * gets the previous and the current document, either of which may be empty, makes its switches
 * from them and forwards the pair to the components that follow that type. Creating, stopping and
 * restarting the driver session is posted to the rules executor. Two things persist between calls:
 * the service-wide enabled flag, which queued restarts read, and the retained snapshot percentage,
 * guarded by sizeMutex_.
 */
#include "service/windows/assembly/ConfigurationSubscriptions.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "common/logging/Logger.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

namespace {

// The monitor's member as a follower of the document type; a member that does not follow it is
// a wiring fault of the build.
template <class Document, class Member>
UpdatableInterface<Document>& FollowerOf(Member& member, const char* name)
{
    // The pointer form of dynamic_cast yields null on a mismatch, which lets the exception below
    // name the member concerned instead of a bare std::bad_cast.
    auto* follower = dynamic_cast<UpdatableInterface<Document>*>(&member);
    if (follower == nullptr) {
        throw std::invalid_argument(std::string("The monitor's ") + name + " does not follow its settings");
    }
    return *follower;
}

// The flag turned on: set in current, and previous empty or with it clear.
template <class Document>
bool TurnedOn(const std::shared_ptr<Document>& previous, const Document& current, bool Document::*flag)
{
    return current.*flag && (!previous || !((*previous).*flag));
}

// A flag that is switched on only when it turns on and switched off on every call.
template <class Document>
void SwitchFeature(const std::shared_ptr<Document>& previous, const std::shared_ptr<Document>& current,
                   bool Document::*flag, const std::function<void(bool)>& set)
{
    // With the flag set in both documents nothing is called, so an unrelated edit does not switch
    // the feature on again. Previous clear and current set gives set(true); a current document
    // that is empty or has the flag clear gives set(false), even if the feature was already off.
    if (current && (*current).*flag) {
        if (TurnedOn(previous, *current, flag)) {
            set(true);
        }
    } else {
        set(false);
    }
}

// The file-protection and self-defense documents: an empty one closes the management interface,
// so that the user learns that the product must be reinstalled; then the feature switch.
template <class Document>
void OnProtectionSettingsChanged(const std::shared_ptr<Document>& previous, const std::shared_ptr<Document>& current,
                                 const char* badConfigurationMessage, Protocol::ServerInterface& managementServer,
                                 const std::function<void(bool)>& setEnabled)
{
    // There is no return after the stop: the empty document goes on to SwitchFeature, which then
    // calls setEnabled(false). No handler here starts the server again, so a later good document
    // does not reopen it.
    if (!current) {
        LOG_FATAL << badConfigurationMessage;
        managementServer.Stop();
    }
    SwitchFeature(previous, current, &Document::Enabled, setEnabled);
}

// Takes the pointers by const reference because a handler passes the same pair to several
// receivers; moving them, as the single-receiver callback below does, would leave the second
// receiver with empty documents.
template <class Document>
void Forward(UpdatableInterface<Document>& receiver, const std::shared_ptr<Document>& previous,
             const std::shared_ptr<Document>& current)
{
    receiver.Update(previous, current);
}

// Installs a callback that forwards every change to the one receiver.
template <class Document>
void SubscribeList(XMLUpdater<Document>& updater, UpdatableInterface<Document>& receiver)
{
    // Capturing the reference parameter by reference binds to the receiver object itself, not to
    // this function's parameter, so the callback stays valid after the return for as long as the
    // receiver lives.
    updater.SetChangeCallback([&receiver](std::shared_ptr<Document> previous, std::shared_ptr<Document> current) {
        receiver.Update(std::move(previous), std::move(current));
    });
}

// Installs a callback that hands every change to the handler; the callbacks share the
// subscriptions, which stay as long as an updater holds one of them.
template <class Document>
void Subscribe(XMLUpdater<Document>& updater, const std::shared_ptr<ConfigurationSubscriptions>& subscriptions,
               void (ConfigurationSubscriptions::*handler)(std::shared_ptr<Document>, std::shared_ptr<Document>))
{
    updater.SetChangeCallback([subscriptions, handler](std::shared_ptr<Document> previous, std::shared_ptr<Document> current) {
        ((*subscriptions).*handler)(std::move(previous), std::move(current));
    });
}

}  // namespace

// Looks up the monitor's followers once, so a mismatch throws here and not in the middle of a
// settings change. The file monitor is cast three times because each document type is a separate
// UpdatableInterface base. The process monitor needs no cast: its type already converts to the
// follower at compile time.
ConfigurationSubscriptions::ConfigurationSubscriptions(const ConfigurationSubscriptionTargets& targets)
    : targets_(targets),
      fileMonitorForFileProtection_(
          FollowerOf<Protection::Cfg::FileProtection>(targets.monitor.GetFileMonitor(), "file monitor")),
      fileMonitorForSelfDefense_(
          FollowerOf<Protection::Cfg::SelfDefense>(targets.monitor.GetFileMonitor(), "file monitor")),
      fileMonitorForVendorProtection_(
          FollowerOf<Protection::Cfg::VendorProtection>(targets.monitor.GetFileMonitor(), "file monitor")),
      processMonitor_(targets.monitor.GetProcessMonitor()),
      registryMonitorForSelfDefense_(
          FollowerOf<Protection::Cfg::SelfDefense>(targets.monitor.GetRegistryMonitor(), "registry monitor")),
      registryMonitorForVendorProtection_(
          FollowerOf<Protection::Cfg::VendorProtection>(targets.monitor.GetRegistryMonitor(), "registry monitor")),
      stackTraceHandler_(FollowerOf<ML::Cfg::MLAnalysis>(targets.monitor.GetStackTraceHandler(), "stack-trace handler"))
{
}

void ConfigurationSubscriptions::OnTervalisSettingsChanged(std::shared_ptr<Cfg::Tervalis> previous,
                                                           std::shared_ptr<Cfg::Tervalis> current)
{
    auto& session = *targets_.session;
    const bool enabled = current && current->Enabled;
    // Stored before any session task is posted below, so a restart caused by this same document
    // already sees its Enabled value. An empty document counts as disabled.
    serviceEnabled_->store(enabled);

    SwitchFeature(previous, current, &Cfg::Tervalis::NetworkFileProtection,
                  [&session](bool on) { session.SetNetworkFileProtectionEnabled(on); });
    SwitchFeature(previous, current, &Cfg::Tervalis::FileServerProtection,
                  [&session](bool on) { session.SetFileServerProtectionEnabled(on); });

    if (current) {
        // A document without the folder leaves the session's folder as it was; an unchanged folder
        // is not sent again.
        if (current->RecoveredFilesFolder &&
            (!previous || !previous->RecoveredFilesFolder || *previous->RecoveredFilesFolder != *current->RecoveredFilesFolder)) {
            session.SetRecoveredFilesFolder(Platform::Text::Utf8ToWide(*current->RecoveredFilesFolder));
        }

        // Compares with the percentage the session really has, which may differ from the previous
        // document's. Say the session has 10 and document B with 20 failed to apply: the retained
        // value is 10. A next document with 20 differs from 10 and is tried again, while one with
        // 10 matches and needs no restart.
        const auto previousPercent = PreviousSizePercent(previous);
        if (!previousPercent || *previousPercent != current->Snapshot.SizePercent) {
            ApplySnapshotSizeChange(previous, current);
        } else {
            // The session already has the current document's percentage, so an older retained
            // value no longer applies.
            std::lock_guard lock(sizeMutex_);
            retainedSizePercent_.reset();
        }

        // The first document always sets the requirement, since there is nothing to compare it
        // with; later ones do so only on a change.
        if (!previous || previous->AuthenticationRequired != current->AuthenticationRequired) {
            targets_.managementServer.SetAuthenticationRequired(current->AuthenticationRequired);
            if (targets_.alertClient) {
                targets_.alertClient->Get().SetAuthenticationRequired(current->AuthenticationRequired);
            }
        }

        // Not compared with the previous document: each one with the flag set calls both starts,
        // each one without it both stops. The controller is started before the engine and stopped
        // after it, so the engine is not left running without the controller in between.
        if (current->CryptominingProtection) {
            targets_.etwController.Start();
            targets_.cryptominingEngine.Start();
        } else {
            targets_.cryptominingEngine.Stop();
            targets_.etwController.Stop();
        }

        targets_.globalUpdater.SetUpdatesEnabled(current->Updates.Enabled);
    } else {
        // An empty document carries no percentage to compare with. Authentication, cryptomining
        // and the update schedule are not touched on this path and keep their last state.
        std::lock_guard lock(sizeMutex_);
        retainedSizePercent_.reset();
    }

    // Posted on every change, even when Enabled stayed the same. It comes after a restart that
    // ApplySnapshotSizeChange may have posted, so in queue order the restart runs first. The task
    // holds its own copies of the session pointer and the flag, and so does not depend on this
    // object.
    targets_.rulesExecutor.Post([session = targets_.session, enabled] { SwitchDriverSession(session, enabled); });

    // Receivers are told after the direct switches above, but the posted session work may still be
    // waiting at this point.
    Forward(targets_.requestHandler.Follower<Cfg::Tervalis>(), previous, current);
    Forward(targets_.analyticsCollector.Follower<Cfg::Tervalis>(), previous, current);
    Forward(targets_.telemetryCollector.Follower<Cfg::Tervalis>(), previous, current);
    Forward(targets_.externalConfigReader.Follower<Cfg::Tervalis>(), previous, current);
}

void ConfigurationSubscriptions::OnFileProtectionSettingsChanged(std::shared_ptr<Protection::Cfg::FileProtection> previous,
                                                                 std::shared_ptr<Protection::Cfg::FileProtection> current)
{
    auto& session = *targets_.session;
    // Runs before the forwards, so on an empty document the management server is stopped and the
    // feature switched off before a receiver sees the empty pointer. The receivers are still
    // called with it.
    OnProtectionSettingsChanged(previous, current,
                                "Bad file-protection configuration; service will start but will not accept any "
                                "connetions from the monitor so that the user can be notified that the product "
                                "should be re-installed!",
                                targets_.managementServer, [&session](bool on) { session.SetFileProtectionEnabled(on); });

    using Document = Protection::Cfg::FileProtection;
    Forward(targets_.analyticsCollector.Follower<Document>(), previous, current);
    Forward(targets_.requestHandler.Follower<Document>(), previous, current);
    Forward(targets_.vardeno.Follower<Document>(), previous, current);
    Forward(targets_.cloudWhiteList.Follower<Document>(), previous, current);
    Forward(targets_.suspiciousProcessManager.Follower<Document>(), previous, current);
    Forward(fileMonitorForFileProtection_, previous, current);
}

void ConfigurationSubscriptions::OnSelfDefenseSettingsChanged(std::shared_ptr<Protection::Cfg::SelfDefense> previous,
                                                              std::shared_ptr<Protection::Cfg::SelfDefense> current)
{
    auto& session = *targets_.session;
    OnProtectionSettingsChanged(previous, current,
                                "Bad self-defense configuration; service will start but will not accept any "
                                "connetions from the monitor so that the user can be notified that the product "
                                "should be re-installed!",
                                targets_.managementServer, [&session](bool on) { session.SetSelfDefenseEnabled(on); });

    using Document = Protection::Cfg::SelfDefense;
    Forward(targets_.processInfoCollection.Follower<Document>(), previous, current);
    Forward(targets_.signatureVerifier.Follower<Document>(), previous, current);
    Forward(targets_.commandLineParser.Follower<Document>(), previous, current);
    Forward(targets_.analyticsCollector.Follower<Document>(), previous, current);
    Forward(targets_.requestHandler.Follower<Document>(), previous, current);
    Forward(processMonitor_, previous, current);
    Forward(registryMonitorForSelfDefense_, previous, current);
    Forward(targets_.vardeno.Follower<Document>(), previous, current);
    // The alert client is optional and its receiver may be dereferenced only when present.
    if (targets_.alertClient) {
        Forward(targets_.alertClient->Follower<Document>(), previous, current);
    }
    Forward(targets_.passwordProtector.Follower<Document>(), previous, current);
    Forward(fileMonitorForSelfDefense_, previous, current);
}

void ConfigurationSubscriptions::OnVendorProtectionSettingsChanged(
    std::shared_ptr<Protection::Cfg::VendorProtection> previous, std::shared_ptr<Protection::Cfg::VendorProtection> current)
{
    // An empty document changes nothing: the collection is not cleared, and the monitors keep
    // following the last settings they were given.
    if (!current) {
        return;
    }
    // Cleared before the new document reaches a receiver. The collection itself gets that document
    // last, after both monitors.
    targets_.vendorInfoCollection.Get().Clear();
    Forward(fileMonitorForVendorProtection_, previous, current);
    Forward(registryMonitorForVendorProtection_, previous, current);
    Forward(targets_.vendorInfoCollection.Follower<Protection::Cfg::VendorProtection>(), previous, current);
}

void ConfigurationSubscriptions::OnCryptominerRulesChanged(std::shared_ptr<CryptominerRules> previous,
                                                           std::shared_ptr<CryptominerRules> current)
{
    // The engine gets only the current rules, and an empty pointer is passed on unchecked.
    targets_.cryptominingEngine.UpdateRules(current);
    Forward(targets_.analyticsCollector.Follower<CryptominerRules>(), previous, current);
    Forward(targets_.requestHandler.Follower<CryptominerRules>(), previous, current);
    Forward(targets_.suspiciousProcessManager.Follower<CryptominerRules>(), previous, current);
}

void ConfigurationSubscriptions::OnMLAnalysisChanged(std::shared_ptr<ML::Cfg::MLAnalysis> previous,
                                                     std::shared_ptr<ML::Cfg::MLAnalysis> current)
{
    Forward(targets_.requestHandler.Follower<ML::Cfg::MLAnalysis>(), previous, current);
    Forward(stackTraceHandler_, previous, current);
}

void ConfigurationSubscriptions::OnUntrustedSignersChanged(std::shared_ptr<Cfg::HashFilteringList> previous,
                                                           std::shared_ptr<Cfg::HashFilteringList> current)
{
    // The order matters: were the cache cleared first, a verification running before the list
    // update could store a result based on the old list, and it would survive the change.
    Forward(targets_.untrustedSigners, previous, current);
    targets_.signatureVerifier.Get().ClearCache();
}

void ConfigurationSubscriptions::ApplySnapshotSizeChange(const std::shared_ptr<Cfg::Tervalis>& previous,
                                                         const std::shared_ptr<Cfg::Tervalis>& current)
{
    // Read before the reset below, because the catch block needs the value when SetStorageSize
    // throws after the retained percentage is already gone.
    const auto previousPercent = PreviousSizePercent(previous);
    try {
        const std::uint64_t sizeMegabytes = targets_.computeSnapshotSize(*current);
        {
            // The lock covers just the reset and is released before the calls to the session and
            // the executor, so that neither runs under sizeMutex_.
            std::lock_guard lock(sizeMutex_);
            retainedSizePercent_.reset();
        }
        if (targets_.session->SetStorageSize(sizeMegabytes)) {
            // Captures the shared flag, not its present value, so the task decides when it runs.
            // If Enabled is true now but a later document clears it before the task starts, the
            // restart stops and deletes the session without creating it again. Sharing the atomic
            // also keeps it alive if this object goes first.
            targets_.rulesExecutor.Post([session = targets_.session, enabled = serviceEnabled_] {
                RestartDriverSession(session, [&enabled] { return enabled->load(); });
            });
        }
    } catch (...) {
        {
            std::lock_guard lock(sizeMutex_);
            if (previousPercent) {
                // Ties the old percentage to the document that failed to apply, since that one
                // arrives as previous in the next change. After repeated failures the value
                // carried on is still the one from before the first of them.
                retainedSizePercent_ = RetainedSizePercent{current, *previousPercent};
            } else {
                retainedSizePercent_.reset();
            }
        }
        LOG_WARNING << "Fail to determine snapshot size and update the driver";
    }
}

std::optional<std::uint32_t> ConfigurationSubscriptions::PreviousSizePercent(
    const std::shared_ptr<Cfg::Tervalis>& previous) const
{
    if (!previous) {
        return std::nullopt;
    }
    std::lock_guard lock(sizeMutex_);
    // Matches by identity, not content. The weak pointer does not prolong the document's life, and
    // an expired one locks to null, which cannot equal previous here because that was checked
    // above. Any other document answers with its own percentage.
    if (retainedSizePercent_ && retainedSizePercent_->document.lock() == previous) {
        return retainedSizePercent_->percent;
    }
    return previous->Snapshot.SizePercent;
}

void SubscribeConfigurationChanges(ConfigurationUpdaters& updaters, const ConfigurationSubscriptionTargets& targets)
{
    // Built before the first callback is installed: if a monitor member does not follow its type,
    // the constructor throws and the updaters keep the callbacks they had. After this function
    // returns, the installed callbacks hold the object.
    auto subscriptions = std::make_shared<ConfigurationSubscriptions>(targets);
    // Document is deduced from both the updater and the handler, so pairing an updater with the
    // handler of another type does not compile.
    const auto install = [&subscriptions](auto& updater, auto handler) { Subscribe(updater, subscriptions, handler); };
    install(*updaters.tervalis, &ConfigurationSubscriptions::OnTervalisSettingsChanged);
    install(*updaters.fileProtection, &ConfigurationSubscriptions::OnFileProtectionSettingsChanged);
    install(*updaters.selfDefense, &ConfigurationSubscriptions::OnSelfDefenseSettingsChanged);
    install(*updaters.vendorProtection, &ConfigurationSubscriptions::OnVendorProtectionSettingsChanged);
    // The one updater tested for presence; the others are dereferenced directly and must be set.
    if (updaters.mlAnalysis) {
        install(*updaters.mlAnalysis, &ConfigurationSubscriptions::OnMLAnalysisChanged);
    }
    install(*updaters.cryptominerRules, &ConfigurationSubscriptions::OnCryptominerRulesChanged);
    SubscribeList(*updaters.userExclusionList, targets.userExclusions);
    SubscribeList(*updaters.userBlackPathList, targets.userBlackPath);
    SubscribeList(*updaters.userWhitePathList, targets.userWhitePath);
    SubscribeList(*updaters.userBackupWhitePathList, targets.userBackupWhitePath);
    SubscribeList(*updaters.imageBlackHashList, targets.imageBlackHash);
    SubscribeList(*updaters.imageWhiteHashList, targets.imageWhiteHash);
    SubscribeList(*updaters.selfDefenseImageWhiteHashList, targets.selfDefenseImageWhiteHashes);
    // Goes through a handler, unlike the lists around it, because the signature cache has to be
    // cleared after the update.
    install(*updaters.untrustedSignersHashList, &ConfigurationSubscriptions::OnUntrustedSignersChanged);
    SubscribeList(*updaters.userBlackConnectionList, targets.userBlackConnection);
    SubscribeList(*updaters.userWhiteConnectionList, targets.userWhiteConnection);
}

void SwitchDriverSession(const std::shared_ptr<Protection::SessionInterface>& session, bool enabled)
{
    if (enabled) {
        LOG_INFO << "Tervalis config updated: Session is enabled";
        // A session that could not be created is not started; likewise, below, one that did not
        // stop is not deleted.
        if (session->CreateSession()) {
            session->StartSession();
        }
    } else {
        LOG_INFO << "Tervalis config updated: Session is disabled";
        if (session->StopSession()) {
            session->DeleteSession();
        }
    }
}

void RestartDriverSession(const std::shared_ptr<Protection::SessionInterface>& session,
                          const std::function<bool()>& enabled)
{
    LOG_INFO << "Tervalis config for snapshot size is updated: Restarting driver session...";
    if (session->StopSession()) {
        session->DeleteSession();
    }
    // The flag is asked for only after the teardown, as late as possible. Creation is tried even
    // when the stop above returned false and the delete was skipped.
    if (enabled() && session->CreateSession()) {
        session->StartSession();
    }
    LOG_INFO << "Tervalis config for snapshot size is updated: Restarted driver session";
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
