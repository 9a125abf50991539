#pragma once

// Whether the image file of a process is signed by a publisher the system trusts, cached per
// image content (the process's image hash) for a configured number of hours:
//
//   SignatureVerifier verifier(clock, 24, processes, catalogues, files, untrustedSigners);
//   verifierAsSubscriber.Update(nullptr, selfDefense);     // the trusted Microsoft thumbprints
//   boost::optional<MonitoredReason> reason;
//   if (verifier.IsSignatureTrusted(process, &reason)) ...
//
// An image is trusted when its embedded signature, or else the signature of the catalogue that
// lists it, verifies (an expired certificate counts as verified); when it does not, when the
// verified signer is a listed Microsoft thumbprint whose chain shows an allowed error, or a signer
// the process information collection trusts by thumbprint or issuee. Signer facts count only
// when the signature behind them verifies over the file's present content (FileInfo's
// SignerVerified): facts copied onto a tampered image grant nothing. A verified signer on the
// untrusted-signers list gives TRUST_E_SUBJECT_NOT_TRUSTED with CertificateInBlackList.
//
// The image is read from the process itself while it runs (ProcessImage.h): a file deleted or
// replaced at its path while it runs is judged by the running image, never by what lies at the
// path now; an image that cannot be read is not trusted.
//
// Not cached: TRUST_E_TIME_STAMP, a failed impersonation, an image file that no longer holds
// the process's image hash (judged unsigned: it was replaced after the process started), an
// image that cannot be read, and a process record without an image hash (verified every time).
//
// Stand-in: the trust provider, the catalogues and certificate chains are the platform's trust
// table (platform/trust/TrustTable.h); an image that cannot be opened gives CRYPT_E_FILE_ERROR.
// Packaged applications do not exist here (the user model id entry is null).
//
// Threads: any thread. Lookups of valid entries share the lock; a miss holds it exclusively
// through the whole verification, so verifications never run in parallel. The untrusted-signers
// handler, the file information provider and the process collection take their own locks inside
// this one. The clock and the process collection must outlive the verifier.

#include "contracts/protection/signatures/CatalogueInfoExtractorInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"

#include "common/time/ClockInterface.h"
#include "config/settings/SelfDefense.h"
#include "platform/process/ApplicationModel.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"
#include "contracts/updates/HashListHandlerInterface.h"
#include "contracts/updates/UpdatableInterface.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

class SignatureVerifier : public SignatureVerifierInterface, public UpdatableInterface<Cfg::SelfDefense> {
public:
    SignatureVerifier(const Common::ClockInterface& clock, std::int32_t lifetimeHours, ProcessInfoCollectionInterface& processes,
                      std::shared_ptr<CatalogueInfoExtractorInterface> catalogues,
                      std::shared_ptr<FileInfoProviderInterface> files,
                      std::shared_ptr<HashListHandlerInterface> untrustedSigners);

    bool IsSignatureReadable(const ProcessInfo& process) override;
    bool IsSignatureTrusted(const ProcessInfo& process, boost::optional<MonitoredReason>* reason) override;
    void ClearCache() override;

    // Rebuilds the trusted Microsoft thumbprints; the cache stays. A Hash that is not 40
    // hexadecimal digits throws (the map is then partly rebuilt).
    void Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current) override;

private:
    struct CacheEntry {
        std::uint32_t result = 0;
        boost::optional<MonitoredReason> reason;
        std::int64_t startedAt = 0;
    };
    struct Verification {
        std::uint32_t code = 0;
        FileInfo fileInfo;
        boost::optional<MonitoredReason> reason;
        bool cacheable = true;  // false when the image could not be confirmed to hold its hash
    };

    std::uint32_t Verify(const ProcessInfo& process, boost::optional<MonitoredReason>* reason);
    const CacheEntry* LookupCache(std::int64_t now, const ProcessInfo& process, bool removeExpired);
    Verification VerifySignature(const ProcessInfo& process, bool readFileInfo);
    Verification VerifyThroughImpersonation(const ProcessInfo& process);
    bool IsUwpApplication(const ProcessInfo& process) const;
    bool HasTrustedMicrosoftThumbprint(const FileInfo& info, const std::shared_ptr<FileHandleInterface>& handle);

    const Platform::ApplicationUserModelIdEntry applicationUserModelId_;
    const Common::ClockInterface& clock_;
    const std::int32_t lifetimeHours_;
    ProcessInfoCollectionInterface& processes_;
    const std::shared_ptr<CatalogueInfoExtractorInterface> catalogues_;
    const std::shared_ptr<FileInfoProviderInterface> files_;
    const std::shared_ptr<HashListHandlerInterface> untrustedSigners_;
    std::unordered_map<Common::Sha1Hash, CacheEntry> cache_;
    std::unordered_map<Common::Sha1Hash, std::vector<Cfg::CertificateError>> microsoftThumbprints_;
    std::shared_mutex lock_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
