/*
 * Decides whether a process's image carries an acceptable signature and keeps the verdict by image
 * hash for a limited number of hours. The public questions go through Verify, which asks the cache
 * first, then checks the image over one open handle, and repeats the check as the process's user
 * when the result is neither verified nor unsigned. A verified signer can still be refused by the
 * untrusted signers list. One reader/writer lock guards the cache and the Microsoft thumbprints; a
 * fresh verification holds it exclusively from start to end, so such verifications run one at a
 * time, and updates and cache clearing wait for them.
 */
#include "protection/signatures/SignatureVerifier.h"

#include "contracts/protection/files/FileHandle.h"
#include "contracts/protection/files/ImageHash.h"
#include "contracts/protection/files/ProcessImage.h"
#include "contracts/protection/signatures/SignerInfo.h"
#include "protection/signatures/VerificationResult.h"

#include "common/logging/Logger.h"
#include "common/process/Impersonation.h"
#include "common/windows/QuotedUtf8.h"
#include "common/windows/Wow64Redirection.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/SharedOpen.h"
#include "platform/paths/WindowsPath.h"
#include "platform/trust/TrustTable.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

using Common::Windows::QuotedForLog;
namespace Trust = Platform::Trust;
namespace TrustResult = Platform::Trust::TrustResult;

// 3,600 seconds times 1,000,000,000. In a signed 64-bit product this leaves room for lifetimes of
// up to 2,562,047 hours.
constexpr std::int64_t NanosecondsPerHour = 3'600'000'000'000;

const char* VerifiedWords(std::uint32_t code)
{
    return code == TrustResult::Verified ? "has been" : "couldn't be";
}

// WinVerifyTrust over the file read through the handle.
std::uint32_t VerifyEmbeddedSignature(const std::wstring& path, const FileHandleInterface& handle)
{
    const std::uint32_t code = Trust::QueryOpenFileTrust(handle.Descriptor()).providerResult;
    LogVerificationResult(path, boost::none, code);
    return code;
}

// WinVerifyTrust with a catalogue subject: the catalogue's own signature, for a member that the
// catalogue lists under the hash.
std::uint32_t VerifyCatalogueSignature(const std::wstring& path, const std::wstring& cataloguePath,
                                       const std::vector<std::uint8_t>& hash)
{
    std::uint32_t code = TrustResult::NoSignature;
    // A digest of 32 bytes selects the SHA-256 pass, any other length the SHA-1 pass. The lookup
    // is made again here, so the hash must lead to the very catalogue the caller names; otherwise
    // the code stays NoSignature.
    const auto pass = hash.size() == 32 ? Trust::CataloguePass::Sha256 : Trust::CataloguePass::Sha1;
    const auto listedIn = Trust::FindCatalogue(hash, pass);
    if (!listedIn || !Platform::Paths::PathsEqual(*listedIn, cataloguePath)) {
        Platform::SetLastError(TrustResult::NoSignature);
    } else if (const auto catalogue = Platform::Fs::OpenForReading(cataloguePath, Platform::Fs::FileShare::Read);
               catalogue.Valid()) {
        // This judges the catalogue file itself; the image is tied to it only by the hash lookup
        // above.
        code = Trust::QueryOpenFileTrust(catalogue.Get()).providerResult;
    } else {
        // Unlike NoSignature, FileError lets Verify try again as the process's user, who may be
        // able to open the catalogue.
        code = TrustResult::FileError;
    }
    LogVerificationResult(path, cataloguePath, code);
    return code;
}

}  // namespace

// The three shared pointers must not be null, because verification dereferences them directly. The
// application id function is looked up once, here, and may be null.
SignatureVerifier::SignatureVerifier(const Common::ClockInterface& clock, std::int32_t lifetimeHours,
                                     ProcessInfoCollectionInterface& processes,
                                     std::shared_ptr<CatalogueInfoExtractorInterface> catalogues,
                                     std::shared_ptr<FileInfoProviderInterface> files,
                                     std::shared_ptr<HashListHandlerInterface> untrustedSigners)
    : applicationUserModelId_(Platform::FindApplicationUserModelIdEntry()),
      clock_(clock),
      lifetimeHours_(lifetimeHours),
      processes_(processes),
      catalogues_(std::move(catalogues)),
      files_(std::move(files)),
      untrustedSigners_(std::move(untrustedSigners))
{
}

// An absent or invalid signature still counts as readable. FileError stands for an image, or the
// catalogue that lists it, that could not be opened.
bool SignatureVerifier::IsSignatureReadable(const ProcessInfo& process)
{
    return Verify(process, nullptr) != TrustResult::FileError;
}

// The reason can be set even when the answer is true: if the first check fails with FileError and
// the retry verifies, the reason of the first check remains. Callers should look at the return
// value first.
bool SignatureVerifier::IsSignatureTrusted(const ProcessInfo& process, boost::optional<MonitoredReason>* reason)
{
    return Verify(process, reason) == TrustResult::Verified;
}

void SignatureVerifier::ClearCache()
{
    // Waits for a running verification, so the entry it stores is cleared too.
    const std::unique_lock lock(lock_);
    cache_.clear();
    LOG_INFO << "Cleared all cached signature verifications";
}

void SignatureVerifier::Update(std::shared_ptr<Cfg::SelfDefense> /*previous*/, std::shared_ptr<Cfg::SelfDefense> current)
{
    // Exclusive because a verification reads these thumbprints under the same lock. Without
    // current settings the set stays empty, and no image passes by a Microsoft thumbprint.
    const std::unique_lock lock(lock_);
    microsoftThumbprints_.clear();
    if (!current) {
        return;
    }
    microsoftThumbprints_.reserve(current->Thumbprints.Microsoft.size());
    for (const auto& item : current->Thumbprints.Microsoft) {
        microsoftThumbprints_.emplace(Common::HashFromHexString(item.Hash), item.AllowCertificateError);
    }
}

// The caller must hold lock_, and exclusively when removeExpired is set, since the entry is then
// erased. The returned pointer leads into the cache and may be used only while that lock is held.
const SignatureVerifier::CacheEntry* SignatureVerifier::LookupCache(std::int64_t now, const ProcessInfo& process,
                                                                    bool removeExpired)
{
    const auto found = cache_.find(process.imageHash);
    if (found == cache_.end()) {
        return nullptr;
    }
    // An entry exactly as old as the lifetime still counts: with 2 hours, an age of
    // 7,200,000,000,000 ns is a hit and one nanosecond more is a miss.
    if (static_cast<std::int64_t>(lifetimeHours_) * NanosecondsPerHour >= now - found->second.startedAt) {
        return &found->second;
    }
    if (removeExpired) {
        cache_.erase(found);
        LOG_INFO << "Clearing signature verification cache entry for " << QuotedForLog(process.imagePath);
    }
    return nullptr;
}

std::uint32_t SignatureVerifier::Verify(const ProcessInfo& process, boost::optional<MonitoredReason>* reason)
{
    // Taken before any lock, so a stored entry ages from the start of its check. An entry that
    // another thread stored during the wait may be newer than this; its negative age counts as
    // fresh.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
    const auto cached = [&](const CacheEntry& entry) {
        LOG_INFO << QuotedForLog(process.imagePath) << "'s certificate " << VerifiedWords(entry.result) << " verified (cache)";
        if (reason != nullptr) *reason = entry.reason;
        return entry.result;
    };
    // Without an image hash there is no key: the cache is neither read nor written, and every call
    // verifies anew.
    const bool hasKey = process.imageHash.HasValue();
    if (hasKey) {
        const std::shared_lock lock(lock_);
        // Readers share the lock here, so an expired entry is passed over and left for the
        // exclusive lookup to erase.
        if (const CacheEntry* entry = LookupCache(now, process, false)) {
            return cached(*entry);
        }
    }
    const std::unique_lock lock(lock_);
    if (hasKey) {
        // Looks again because another thread may have verified the same image between the release
        // of the shared lock and this one.
        if (const CacheEntry* entry = LookupCache(now, process, true)) {
            return cached(*entry);
        }
    }
    // File information is asked for even when the image verifies, since the untrusted signers
    // check below needs the thumbprint.
    Verification verification = VerifySignature(process, true);
    // NoSignature is a final answer, so it is not retried; other failures may come from the
    // service's own access to the file.
    if (verification.code != TrustResult::Verified && verification.code != TrustResult::NoSignature) {
        // The reason and the file information stay those of the first verification.
        const Verification retried = VerifyThroughImpersonation(process);
        verification.code = retried.code;
        verification.cacheable = retried.cacheable;
    }
    const auto& thumbprint = verification.fileInfo.Thumbprint;
    // Runs after the retry, so trust gained as the process's user is subject to the list as well.
    if (verification.code == TrustResult::Verified && thumbprint && untrustedSigners_->Contains(*thumbprint)) {
        LOG_INFO << process << " will not be trusted since it's signature thumbprint is in the untrusted signers hash list";
        verification.code = TrustResult::SubjectNotTrusted;
        verification.reason = MonitoredReason::CertificateInBlackList;
    }
    // A TimeStamp result is never stored, so the next call checks again. The refusal by the
    // untrusted signers list is stored like other verdicts, with its reason.
    if (hasKey && verification.cacheable && verification.code != TrustResult::TimeStamp) {
        cache_[process.imageHash] = CacheEntry{verification.code, verification.reason, now};
    }
    if (reason != nullptr) *reason = verification.reason;
    return verification.code;
}

SignatureVerifier::Verification SignatureVerifier::VerifySignature(const ProcessInfo& process, bool readFileInfo)
{
    // Must outlive every open by path below, so it is held until the function returns.
    const Common::Windows::Wow64RedirectionOff redirectionOff;
    const std::wstring& path = process.imagePath;
    Verification result;
    // The process's own image while it runs: a file put at its path after it was deleted or
    // replaced lends it nothing.
    const ProcessImage image = ProcessImage::Open(process);
    // The same handle serves the hash comparison, the embedded check, the catalogue search and the
    // file information, so all of them judge one opened file.
    const std::shared_ptr<FileHandleInterface> handle = image.handle;
    if (image.deleted) {
        LOG_INFO << "The image file of " << process << " was deleted or replaced while it runs: "
                 << (image.own ? "its own running image is verified" : "its image cannot be read, and is not trusted");
    }
    if (handle->Descriptor() < 0) {
        // Nothing can be confirmed of a file that cannot be read.
        result.code = TrustResult::FileError;
        result.reason = MonitoredReason::CertificateNotValid;
        result.fileInfo.Path = path;
        result.cacheable = false;
    } else if (process.imageHash.HasValue() && !HasImageHash(*handle, process.imageHash)) {
        LOG_WARNING << "The image file of " << process << " no longer holds the content it was started from";
        // NoSignature keeps Verify from retrying, and the result is not cached because it concerns
        // changed content, not the content that the hash key names.
        result.code = TrustResult::NoSignature;
        result.reason = MonitoredReason::CertificateNotValid;
        result.fileInfo.Path = path;
        result.cacheable = false;
    } else {
        result.code = VerifyEmbeddedSignature(path, *handle);
        if (result.code != TrustResult::Verified) {
            result.reason = MonitoredReason::CertificateNotValid;
            // A catalogue is sought only when the embedded check fails. When one is found, its
            // code replaces the embedded one, whether better or worse.
            const CatalogueInfo catalogue = catalogues_->ExtractCatalogueInfo(path, handle);
            if (!catalogue.CataloguePath.empty() && !catalogue.FileHash.empty()) {
                result.code = VerifyCatalogueSignature(path, catalogue.CataloguePath, catalogue.FileHash);
            }
        }
        // An expired signature is accepted, whether embedded or from the catalogue: NoSignature
        // for the image followed by Expired for its catalogue ends as Verified.
        if (result.code == TrustResult::Expired) {
            result.code = TrustResult::Verified;
        }
        // Asked only when the signature checks gave no trust, and only for an image that could be
        // read and matches its hash.
        if (result.code != TrustResult::Verified && IsUwpApplication(process)) {
            result.code = TrustResult::Verified;
        }
        // An unverified image needs the information for the thumbprint checks below, even when the
        // caller did not ask for it.
        if (readFileInfo || result.code != TrustResult::Verified) {
            result.fileInfo = files_->ReadVersionInfo(path, handle);
        }
        // Signer facts trust only when the signature behind them verifies over this content.
        if (result.code != TrustResult::Verified && result.fileInfo.SignerVerified &&
            (HasTrustedMicrosoftThumbprint(result.fileInfo, handle) || processes_.HasTrustedThumbprint(result.fileInfo))) {
            result.code = TrustResult::Verified;
        }
    }
    LOG_INFO << QuotedForLog(path) << "'s certificate " << VerifiedWords(result.code) << " verified";
    return result;
}

SignatureVerifier::Verification SignatureVerifier::VerifyThroughImpersonation(const ProcessInfo& process)
{
    Common::Windows::Impersonation impersonation = Common::Windows::ImpersonateProcessUser(process.systemWideId);
    if (impersonation.error != 0) {
        LOG_ERROR << "Failed to impersonate process " << process;
        // A passing failure must not leave the image untrusted for the entry's whole lifetime.
        return Verification{impersonation.error, {}, {}, false};
    }
    // Must come before the second pass, so that its file information is read anew as the process's
    // user.
    files_->ClearFileInfo(process);
    // Verify takes only the code and the cacheable flag from this pass, so a verified image needs
    // no file information here.
    Verification result = VerifySignature(process, false);
    if (result.code != TrustResult::Verified) {
        LOG_ERROR << "Failed to Verify Signature through impersonation of process " << process;
    }
    // The token is kept until the whole second pass is over, because the pass opens files.
    impersonation.token.Reset();
    return result;
}

bool SignatureVerifier::IsUwpApplication(const ProcessInfo& process) const
{
    if (applicationUserModelId_ == nullptr) {
        return false;
    }
    std::uint32_t length = 0;
    // A zero length and no buffer only ask whether an id exists: InsufficientBuffer means there is
    // one to return. Any other result, a failed query included, counts as a desktop application.
    if (applicationUserModelId_(process.systemWideId.Value(), &length, nullptr) == Platform::Error::InsufficientBuffer) {
        LOG_INFO << "UWP application detected:" << QuotedForLog(process.imagePath);
        return true;
    }
    LOG_INFO << "Desktop application detected: " << QuotedForLog(process.imagePath);
    return false;
}

// Call with lock_ held, as Verify does, because it reads microsoftThumbprints_.
bool SignatureVerifier::HasTrustedMicrosoftThumbprint(const FileInfo& info, const std::shared_ptr<FileHandleInterface>& handle)
{
    if (!processes_.IsMicrosoftSigned(info) || !info.Thumbprint) {
        return false;
    }
    const auto allowed = microsoftThumbprints_.find(*info.Thumbprint);
    if (allowed == microsoftThumbprints_.end()) {
        return false;
    }
    const auto signer = GetSignerInfo(info.Path, handle, *catalogues_);
    if (!signer || !signer->Verified) {
        return false;
    }
    const Cfg::CertificateError error = CertificateErrorFromChainStatus(signer->ChainPolicyError);
    // The chain error must be one that the settings allow for this very thumbprint. An unknown
    // error is refused even if the settings list it.
    if (error != Cfg::CertificateError::UNKNOWN_ERROR &&
        std::find(allowed->second.begin(), allowed->second.end(), error) != allowed->second.end()) {
        LOG_INFO << QuotedForLog(info.Path) << " has trusted Microsoft thumbprint.";
        return true;
    }
    LOG_INFO << QuotedForLog(info.Path) << " doesn't have trusted Microsoft thumbprint. Error: " << signer->ChainPolicyError;
    return false;
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
