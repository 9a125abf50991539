#pragma once

// The decision class behind the driver's file events.
//
// Asynchronous file events (one at a time, on the backend core's executor): a change by a
// process whose image signature is trusted, with no context flag set, is dropped with its
// trusted-skip line (a data change is never excused by a signature); a change by a process or
// connection already marked suspicious is dropped with its suspicious-skip line (a process only
// while it is held or decided: one whose stop failed is judged again, so that the next detection
// tries the stop again); every other
// change goes to the heuristics engine with its bytes moved in. Process exits, the end of the
// driver session, the dead-state sweep and each file-protection document go to the engine too.
//
// Synchronous decisions (several of the driver API's callback threads at once):
// - OnSelfDefenseFileAccess: a vendor's path for an accessor with trusted signatures, a trusted
//   accessor (white hash; or not monitored and trusted signatures with an access rule, a
//   delete-only access in a user's recycle bin, the maker's or an allowed mutable-access signer)
//   and the backup archives that backup protection leaves open are allowed; otherwise the
//   vendor's mask (or 3 for a self-defense path of no vendor) is the verdict. A refused access
//   that cannot be restricted is reported to the suspicious-process manager, except an access to
//   a named stream, which only logs a warning.
// - The raw writes: allowed when MBR protection is off, for a "bootsect.exe" image whose
//   signature is trusted, for a process with no context flag, no listed image and a trusted
//   signature, and for an image on the self-defense white hash list; otherwise the MBR alert is
//   raised and an MBR_PROTECTION self-defense event stored.
//
//   Windows::Vardeno vardeno(processes, vendors, suspicious, std::move(engine), verifier, files,
//                            whiteHashes, std::move(backupWhiteList), alerter, statistics, trust);
//   vardeno.Update(nullptr, selfDefense);            // archive masks and access rules
//   vardeno.OnSelfDefenseFileAccess(L"C:\\ProgramData\\Morvane\\x.db", process, true, false);
//
// Before the first self-defense document a raw write is judged as with MBR protection on, and
// there are no archive masks or access rules. The document pointer is replaced and read
// atomically; the rules and masks are read under a shared lock and rebuilt under the exclusive
// one. Paths in log lines are quoted with control characters escaped. No operation catches an
// exception of a collaborator.

#include "contracts/detection/HeuristicsEngineInterface.h"
#include "contracts/detection/SuspiciousProcessManagerInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "protection/decisions/VardenoInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"
#include "contracts/protection/trust/TrustStatusCheckerInterface.h"
#include "protection/vendors/VendorInfoCollectionInterface.h"
#include "contracts/protocol/alerts/UserAlerterInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"
#include "contracts/updates/HashListHandlerInterface.h"
#include "contracts/updates/UpdatableInterface.h"
#include "contracts/updates/filtering/FilteringListInterface.h"

#include "config/settings/FileProtection.h"
#include "config/settings/SelfDefense.h"

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class Vardeno : public VardenoInterface,
                public UpdatableInterface<Cfg::FileProtection>,
                public UpdatableInterface<Cfg::SelfDefense> {
public:
    // Image masks and target masks of one AllowedPostVerification rule of the settings.
    struct AccessRule {
        std::vector<std::wstring> imageMasks;
        std::vector<std::wstring> targetMasks;
    };

    // The collaborators held by reference outlive the object. `backupWhiteList` is the user's
    // "User Backup White Path" list.
    Vardeno(ProcessInfoCollectionInterface& processes, VendorInfoCollectionInterface& vendors,
            Detection::SuspiciousProcessManagerInterface& suspicious,
            std::unique_ptr<Detection::HeuristicsEngineInterface> engine,
            std::shared_ptr<SignatureVerifierInterface> signatureVerifier,
            std::shared_ptr<FileInfoProviderInterface> files, std::shared_ptr<HashListHandlerInterface> whiteHashes,
            std::unique_ptr<FilteringListInterface> backupWhiteList, UserAlerterInterface& alerter,
            Metrics::StatisticsCollectorInterface& statistics, TrustStatusCheckerInterface& trust);

    PathAccessVerdict OnSelfDefenseFileAccess(const std::wstring& path, const ProcessInfo& process, bool restrictable,
                                              bool deleteOnly) override;
    bool OnPhysicalDiskWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t first,
                             std::uint64_t second, Context context) override;
    bool OnPhysicalDiskScsiWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t first,
                                 std::uint64_t second, Context context) override;
    bool OnDirectVolumeWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t first,
                             std::uint64_t second, Context context) override;

    void OnFileAccess(const std::wstring& path, const ProcessInfo& process, Data previousData,
                      std::uint64_t previousOffset, Data newData, std::uint64_t offset, bool mapped,
                      Context context) override;
    void OnFileOverwrite(const std::wstring& path, const ProcessInfo& process, Data previousData, std::uint64_t offset,
                         Context context) override;
    void OnFileTruncate(const std::wstring& path, const ProcessInfo& process, Data previousData, std::uint64_t offset,
                        std::uint64_t newSize, FileTruncateType type, Context context) override;
    void OnFileDelete(const std::wstring& path, const ProcessInfo& process, Data previousData, std::uint64_t offset,
                      bool fullyRead, Context context) override;
    void OnFileReplace(const std::wstring& replacedPath, const std::wstring& replacementPath,
                       const ProcessInfo& process, Data previousData, std::uint64_t offset, bool fullyRead,
                       Context context) override;
    void OnFileFullRead(const std::wstring& path, const ProcessInfo& process) override;
    void OnFileRename(const std::wstring& source, const std::wstring& destination, const ProcessInfo& process,
                      Context context) override;
    void OnFileCreate(const std::wstring& path, const ProcessInfo& process, Context context) override;
    void OnConnectionFileAccess(const std::wstring& path, const ConnectionInfo& connection, Data previousData,
                                std::uint64_t previousOffset, Data newData, std::uint64_t offset,
                                Context context) override;
    void OnProcessStateChanged(const ProcessInfo& process, ProcessState state) override;
    void OnConnectionFileOverwrite(const std::wstring& path, const ConnectionInfo& connection, Data previousData,
                                   std::uint64_t offset, Context context) override;
    void OnConnectionFileTruncate(const std::wstring& path, const ConnectionInfo& connection, Data previousData,
                                  std::uint64_t offset, std::uint64_t newSize, FileTruncateType type,
                                  Context context) override;
    void OnConnectionFileReplace(const std::wstring& replacedPath, const std::wstring& replacementPath,
                                 const ConnectionInfo& connection, Data previousData, std::uint64_t offset,
                                 bool fullyRead, Context context) override;
    void OnConnectionFileRename(const std::wstring& source, const std::wstring& destination,
                                const ConnectionInfo& connection, Context context) override;
    void OnSessionDeleted() override;
    void RemoveDeadProcesses(std::int32_t minutes) override;

    // Hands the current file-protection document to the engine; keeps nothing.
    void Update(std::shared_ptr<Cfg::FileProtection> previous, std::shared_ptr<Cfg::FileProtection> current) override;
    // Keeps the current self-defense document and rebuilds the archive masks and access rules.
    void Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current) override;

    // Whether the relative part of the path (after the root name and the root separator) names a
    // stream: it is not empty and holds a colon ("C:\dir\file.txt:stream").
    static bool IsAdsPath(const std::wstring& path);

private:
    // Whether the process passed the trusted-signature test (only with no context flag).
    bool IsTrustedSignature(const ProcessInfo& process, Context context);
    // Steps 1 and 2 of a process's file event (of the file at the path): true, with the skip
    // line, when the event is dropped. The texts after "Ignoring " are made only for the line
    // that is written.
    template <class TrustedWhat, class SuspiciousWhat>
    bool SkipProcessEvent(const ProcessInfo& process, const std::wstring& path, Context context,
                          TrustedWhat trustedWhat, SuspiciousWhat suspiciousWhat);
    // Step 2: true when the process is suspicious. A change of one the service holds whole means
    // that it runs again: it is held again (SuspiciousProcessManagerInterface::HeldProcessRan)
    // and no skip line is written; any other is skipped with the line.
    bool SkipSuspicious(const ProcessInfo& process, const std::wstring& path, const std::function<std::string()>& what);
    PathAccessVerdict CheckVendorFileAccess(const std::wstring& path, const ProcessInfo& process);
    bool IsTrustedAccessor(const std::wstring& path, const ProcessInfo& process, const FileInfo& fileInfo,
                           bool deleteOnly);
    bool IsAllowedByAccessRule(const ProcessInfo& process, const std::wstring& path) const;
    bool IsMorvaneArchive(const std::wstring& path) const;
    static bool IsRecycleBinPath(const std::wstring& path);
    bool DecideRawWrite(const std::wstring& target, const ProcessInfo& process, Context context, bool isScsi);

    ProcessInfoCollectionInterface& processes_;
    VendorInfoCollectionInterface& vendors_;
    Detection::SuspiciousProcessManagerInterface& suspicious_;
    std::unique_ptr<Detection::HeuristicsEngineInterface> engine_;
    std::shared_ptr<SignatureVerifierInterface> signatureVerifier_;
    std::atomic<std::shared_ptr<const Cfg::SelfDefense>> selfDefense_;
    std::shared_ptr<FileInfoProviderInterface> files_;
    std::shared_ptr<HashListHandlerInterface> whiteHashes_;
    std::unique_ptr<FilteringListInterface> backupWhiteList_;
    UserAlerterInterface& alerter_;
    Metrics::StatisticsCollectorInterface& statistics_;
    std::vector<AccessRule> accessRules_;
    std::unordered_set<std::wstring> archiveMasks_;
    mutable std::shared_mutex lock_;  // guards accessRules_ and archiveMasks_
    TrustStatusCheckerInterface& trust_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
