#pragma once

// The change callbacks of the sixteen settings updaters: which components each replaced
// document reaches, in which order, and what the service-wide, file-protection and self-defense
// documents switch (driver session, management server, cryptomining protection, update schedule).
//
//   ConfigurationSubscriptionTargets targets{
//       .requestHandler = *handler, .analyticsCollector = *analytics, ...,
//       .alertClient = alertClient ? std::optional<AlertClientReceiver>(*alertClient) : std::nullopt,
//       .monitor = *monitor, ..., .session = session, .rulesExecutor = *rules,
//       .computeSnapshotSize = [&](const Cfg::Tervalis& s) { return ComputeSnapshotSize(L"C:\\", s); }};
//   SubscribeConfigurationChanges(updaters, targets);   // once, before the backend core exists
//   CommitConfigurationUpdaters(updaters);               // the first call of every callback
//
// A component is handed over as the interface the rest of the service knows it by together with
// the document types it follows (`Receiver`): the same object may appear in several rows. The
// file, process and registry monitors and the stack-trace handler are asked of the Monitor once,
// at installation; each must follow the document types of its rows (std::invalid_argument
// otherwise, a wiring fault of the build). Nothing else is thrown of its own.
//
// Threads: a callback runs on the thread that replaced the document; receivers guard their own
// state. Everything that creates, starts, stops, deletes or restarts the driver session is
// posted to the "rules" executor, so switches and restarts run one at a time in posting order;
// the feature switches and the storage size go to the session directly. The installed callbacks
// keep plain references to every target (they must outlive the updaters' last publication) and
// a shared reference to the session, which a queued task keeps alive.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "common/async/ExecutorInterface.h"
#include "contracts/cryptomining/EngineInterface.h"
#include "cryptomining/providers/windows/EtwControllerInterface.h"
#include "detection/CloudWhiteListInterface.h"
#include "contracts/detection/SuspiciousProcessManagerInterface.h"
#include "contracts/metrics/AnalyticsCollectorInterface.h"
#include "contracts/metrics/windows/TelemetryCollectorInterface.h"
#include "protection/commandline/CommandLineParserInterface.h"
#include "protection/decisions/VardenoInterface.h"
#include "protection/monitor/MonitorInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/session/SessionInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"
#include "protection/vendors/VendorInfoCollectionInterface.h"
#include "protocol/alerts/AlertClientInterface.h"
#include "protocol/handler/RequestHandlerInterface.h"
#include "protocol/server/ServerInterface.h"
#include "restoration/external/ExternalConfigReaderInterface.h"
#include "updates/ConfigurationUpdaters.h"
#include "contracts/updates/GlobalUpdaterInterface.h"
#include "contracts/updates/UpdatableInterface.h"
#include "contracts/updates/password/PasswordProtectorInterface.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

using CryptominerRules = CryptominingProtection::Rules::Cfg::CryptominerRules;

// One component seen through its interface and as a follower of each of the document types.
//
//   Receiver<Protocol::RequestHandlerInterface, Cfg::Tervalis, ML::Cfg::MLAnalysis> r = handler;
//   r.Get().OnForwardedCall();  r.Follower<ML::Cfg::MLAnalysis>().Update(previous, current);
//
// Holds plain pointers: the component must outlive the receiver.
template <class Interface, class... Documents>
class Receiver {
public:
    template <class Component>
        requires(std::derived_from<Component, Interface> &&
                 (std::derived_from<Component, UpdatableInterface<Documents>> && ...))
    Receiver(Component& component)  // NOLINT(google-explicit-constructor): reads as an assignment
        : component_(&component), followers_(static_cast<UpdatableInterface<Documents>*>(&component)...)
    {
    }

    Interface& Get() const { return *component_; }
    template <class Document>
    UpdatableInterface<Document>& Follower() const
    {
        return *std::get<UpdatableInterface<Document>*>(followers_);
    }

private:
    Interface* component_;
    std::tuple<UpdatableInterface<Documents>*...> followers_;
};

using AlertClientReceiver = Receiver<Http::AlertClientInterface, Protection::Cfg::SelfDefense>;

// The size in megabytes of the snapshot storage for the service-wide settings on the system drive
// (the smaller of Snapshot/MaxSizeMB and Snapshot/SizePercent of the drive); throws when the
// drive's size cannot be read.
using SnapshotSizeComputation = std::function<std::uint64_t(const Cfg::Tervalis& settings)>;

// Everything the callbacks inform or switch.
struct ConfigurationSubscriptionTargets {
    // Components of several rows.
    Receiver<Protocol::RequestHandlerInterface, Cfg::Tervalis, Protection::Cfg::FileProtection,
             Protection::Cfg::SelfDefense, ML::Cfg::MLAnalysis, CryptominerRules>
        requestHandler;
    Receiver<Metrics::AnalyticsCollectorInterface, Cfg::Tervalis, Protection::Cfg::FileProtection,
             Protection::Cfg::SelfDefense, CryptominerRules>
        analyticsCollector;
    Receiver<Protection::VardenoInterface, Protection::Cfg::FileProtection, Protection::Cfg::SelfDefense> vardeno;
    Receiver<Detection::SuspiciousProcessManagerInterface, Protection::Cfg::FileProtection, CryptominerRules>
        suspiciousProcessManager;
    // "Tervalis"
    Receiver<Metrics::Windows::TelemetryCollectorInterface, Cfg::Tervalis> telemetryCollector;
    Receiver<ExternalConfigReaderInterface, Cfg::Tervalis> externalConfigReader;
    // "FileProtection"
    Receiver<Protocol::CloudWhiteListInterface, Protection::Cfg::FileProtection> cloudWhiteList;
    // "SelfDefense"
    Receiver<Protection::ProcessInfoCollectionInterface, Protection::Cfg::SelfDefense> processInfoCollection;
    Receiver<Protection::SignatureVerifierInterface, Protection::Cfg::SelfDefense> signatureVerifier;
    Receiver<CommandLineParserInterface, Protection::Cfg::SelfDefense> commandLineParser;
    std::optional<AlertClientReceiver> alertClient;  // none without an alert client
    Receiver<Protection::PasswordProtectorInterface, Protection::Cfg::SelfDefense> passwordProtector;
    // "VendorProtection"
    Receiver<Protection::VendorInfoCollectionInterface, Protection::Cfg::VendorProtection> vendorInfoCollection;
    // The file, process and registry monitors and the stack-trace handler.
    Protection::MonitorInterface& monitor;

    // The runtime lists of the user filtering lists.
    UpdatableInterface<Cfg::PathFilteringList>& userExclusions;
    UpdatableInterface<Cfg::PathFilteringList>& userBlackPath;
    UpdatableInterface<Cfg::PathFilteringList>& userWhitePath;
    UpdatableInterface<Cfg::PathFilteringList>& userBackupWhitePath;
    UpdatableInterface<Cfg::HashFilteringList>& imageBlackHash;
    UpdatableInterface<Cfg::HashFilteringList>& imageWhiteHash;
    // The hash set given to the trust-status checker, Vardeno and the process and registry protectors.
    UpdatableInterface<Cfg::HashFilteringList>& selfDefenseImageWhiteHashes;
    // The hash set given to the signature verifier.
    UpdatableInterface<Cfg::HashFilteringList>& untrustedSigners;
    UpdatableInterface<Cfg::ConnectionFilteringList>& userBlackConnection;
    UpdatableInterface<Cfg::ConnectionFilteringList>& userWhiteConnection;

    // What the main documents switch.
    std::shared_ptr<Protection::SessionInterface> session;
    CryptominingProtection::EngineInterface& cryptominingEngine;
    CryptominingProtection::Providers::Windows::EtwControllerInterface& etwController;
    GlobalUpdaterInterface& globalUpdater;
    Protocol::ServerInterface& managementServer;
    Async::ExecutorInterface& rulesExecutor;  // runs the session work
    SnapshotSizeComputation computeSnapshotSize;
};

// The callbacks of the table with what they share: installed on the updaters by
// SubscribeConfigurationChanges, callable directly as well. Any thread (see the file comment).
class ConfigurationSubscriptions {
public:
    explicit ConfigurationSubscriptions(const ConfigurationSubscriptionTargets& targets);

    void OnTervalisSettingsChanged(std::shared_ptr<Cfg::Tervalis> previous, std::shared_ptr<Cfg::Tervalis> current);
    void OnFileProtectionSettingsChanged(std::shared_ptr<Protection::Cfg::FileProtection> previous,
                                         std::shared_ptr<Protection::Cfg::FileProtection> current);
    void OnSelfDefenseSettingsChanged(std::shared_ptr<Protection::Cfg::SelfDefense> previous,
                                      std::shared_ptr<Protection::Cfg::SelfDefense> current);
    void OnVendorProtectionSettingsChanged(std::shared_ptr<Protection::Cfg::VendorProtection> previous,
                                           std::shared_ptr<Protection::Cfg::VendorProtection> current);
    void OnCryptominerRulesChanged(std::shared_ptr<CryptominerRules> previous, std::shared_ptr<CryptominerRules> current);
    void OnMLAnalysisChanged(std::shared_ptr<ML::Cfg::MLAnalysis> previous, std::shared_ptr<ML::Cfg::MLAnalysis> current);
    // The untrusted-signers list: forwarded, then the signature verifier's cache is cleared.
    void OnUntrustedSignersChanged(std::shared_ptr<Cfg::HashFilteringList> previous,
                                   std::shared_ptr<Cfg::HashFilteringList> current);

    // A step of OnTervalisSettingsChanged: the storage size for current goes to the session, and
    // the session is restarted on "rules" when the session took it. When the size cannot be
    // determined or set, logs "Fail to determine snapshot size and update the driver" at warning
    // and keeps the percentage the session still has, so that the next replacement is compared
    // with it and retried (the published documents are left alone).
    void ApplySnapshotSizeChange(const std::shared_ptr<Cfg::Tervalis>& previous,
                                 const std::shared_ptr<Cfg::Tervalis>& current);

    const ConfigurationSubscriptionTargets& Targets() const { return targets_; }

private:
    // The Snapshot/SizePercent the session still has when it differs from that of the document
    // published last, with that document.
    struct RetainedSizePercent {
        std::weak_ptr<Cfg::Tervalis> document;
        std::uint32_t percent = 0;
    };
    std::optional<std::uint32_t> PreviousSizePercent(const std::shared_ptr<Cfg::Tervalis>& previous) const;

    ConfigurationSubscriptionTargets targets_;
    UpdatableInterface<Protection::Cfg::FileProtection>& fileMonitorForFileProtection_;
    UpdatableInterface<Protection::Cfg::SelfDefense>& fileMonitorForSelfDefense_;
    UpdatableInterface<Protection::Cfg::VendorProtection>& fileMonitorForVendorProtection_;
    UpdatableInterface<Protection::Cfg::SelfDefense>& processMonitor_;
    UpdatableInterface<Protection::Cfg::SelfDefense>& registryMonitorForSelfDefense_;
    UpdatableInterface<Protection::Cfg::VendorProtection>& registryMonitorForVendorProtection_;
    UpdatableInterface<ML::Cfg::MLAnalysis>& stackTraceHandler_;
    // Enabled of the service-wide settings published last, read by the restarts when they run.
    std::shared_ptr<std::atomic<bool>> serviceEnabled_ = std::make_shared<std::atomic<bool>>(false);
    mutable std::mutex sizeMutex_;
    std::optional<RetainedSizePercent> retainedSizePercent_;
};

// Installs the sixteen callbacks (each replaces the updater's callback before it), sharing one
// ConfigurationSubscriptions; called once, by the backend build, before the first publication.
// The machine-learning updater is subscribed when the record holds it.
void SubscribeConfigurationChanges(ConfigurationUpdaters& updaters, const ConfigurationSubscriptionTargets& targets);

// Tasks for the "rules" executor. Enabled: "Tervalis config updated: Session is enabled", create,
// and start when created; disabled: "... Session is disabled", stop, and delete when stopped.
void SwitchDriverSession(const std::shared_ptr<Protection::SessionInterface>& session, bool enabled);
// Stops and deletes the session, then creates and starts it again when `enabled()` tells that the
// service-wide settings published last have Enabled set, between its two log lines.
void RestartDriverSession(const std::shared_ptr<Protection::SessionInterface>& session,
                          const std::function<bool()>& enabled);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
