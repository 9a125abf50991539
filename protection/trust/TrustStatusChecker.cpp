/*
 * Decides how far a process is trusted by putting questions to the collaborators in a fixed order
 * and stopping at the first decisive answer. The three public decisions start with the thumbprint
 * test, so a trusted thumbprint outweighs whatever the later tests would say, a black list
 * included. Where a parent is looked up it can only take trust away, and a parent that cannot be
 * found never counts against the process.
 */
#include "protection/trust/TrustStatusChecker.h"

#include "common/logging/Logger.h"
#include "common/windows/SystemDirectory.h"
#include "platform/paths/WindowsPath.h"

namespace Morvane::Dravik::Tervalis::Protection::Windows {

TrustStatusChecker::TrustStatusChecker(FilteringListManagerInterface& lists, ProcessInfoCollectionInterface& processes,
                                       std::shared_ptr<SignatureVerifierInterface> verifier,
                                       std::shared_ptr<HashListHandlerInterface> selfDefenseWhiteHashes,
                                       std::shared_ptr<FileInfoProviderInterface> files)
    : consoleHostPath_(Platform::Paths::JoinPath(Common::Windows::GetSystemDirectoryPath(), L"conhost.exe")),
      lists_(lists),
      processes_(processes),
      verifier_(std::move(verifier)),
      selfDefenseWhiteHashes_(std::move(selfDefenseWhiteHashes)),
      files_(std::move(files))
{
}

TrustStatus TrustStatusChecker::GetTrustStatus(const ProcessInfo& process, bool checkTrustedPath, bool checkParent)
{
    return GetTrustStatus(process, nullptr, checkTrustedPath, checkParent);
}

TrustStatus TrustStatusChecker::GetTrustStatus(const ProcessInfo& process, boost::optional<MonitoredReason>* reason,
                                               bool checkTrustedPath, bool checkParent)
{
    // Read once and shared by the thumbprint and console host tests, so both judge the same facts.
    const FileInfo info = files_->GetFileInfo(process);
    if (processes_.HasTrustedThumbprint(info)) {
        return TrustStatus::WhiteListedIgnoreInjections;
    }
    if (IsTrustedConsoleHost(process, info)) {
        return TrustStatus::WhiteListed;
    }
    // Reset only from here on: the two answers above leave the caller's reason as it was.
    if (reason != nullptr) {
        *reason = boost::none;
    }
    switch (lists_.GetImageVerdict(process, reason)) {
    case FilteringListVerdict::BlackListed: return TrustStatus::BlackListed;
    case FilteringListVerdict::NotListed: return TrustStatus::NotTrusted;
    case FilteringListVerdict::WhiteListed: break;
    }
    // Reached only by a white listed image, so a trusted path raises the status but cannot rescue
    // an unlisted one. It also returns before the parent test, which is then skipped even if
    // checkParent is true.
    if (checkTrustedPath && lists_.IsTrustedPath(process)) {
        return TrustStatus::WhiteListedIgnoreInjections;
    }
    if (checkParent) {
        const boost::optional<ProcessInfo> parent = FindParent(process);
        // The parent is judged by its list verdict alone; black listed and not listed both cost
        // the child its trust. The same reason pointer is passed, so a reason found here is about
        // the parent and is converted below.
        if (parent && lists_.GetImageVerdict(*parent, reason) != FilteringListVerdict::WhiteListed) {
            LOG_INFO << process << " will be untrusted due to suspicious parent process: " << *parent;
            if (reason != nullptr && *reason) {
                *reason = ParentReason(**reason);
            }
            return TrustStatus::NotTrusted;
        }
    }
    return TrustStatus::WhiteListed;
}

// A trusted thumbprint or the white hash list is enough alone. The other two flags are combined:
// with both NotExplicitlyMonitored and TrustedSignatures set, both tests must pass.
bool TrustStatusChecker::IsTrustedProcess(const ProcessInfo& process, TrustCheckFlags flags, bool lookUpParent)
{
    if (HasTrustedThumbprint(process)) {
        return true;
    }
    const boost::optional<ProcessInfo> parent = lookUpParent ? FindParent(process) : boost::none;
    if (HasFlags(flags, TrustCheckFlags::SelfDefenseWhiteHash) && IsOnWhiteHashList(process, parent)) {
        return true;
    }
    const bool notMonitored = HasFlags(flags, TrustCheckFlags::NotExplicitlyMonitored);
    const bool signatures = HasFlags(flags, TrustCheckFlags::TrustedSignatures);
    // Without this exit a call that asked for neither remaining test would fall through to the
    // final true.
    if (!notMonitored && !signatures) {
        return false;
    }
    if (notMonitored &&
        (processes_.IsListedImagePath(process.imagePath) || (parent && processes_.IsListedImagePath(parent->imagePath)))) {
        return false;
    }
    if (signatures &&
        (!verifier_->IsSignatureTrusted(process, nullptr) || (parent && !verifier_->IsSignatureTrusted(*parent, nullptr)))) {
        return false;
    }
    return true;
}

bool TrustStatusChecker::IsTrustedOrInstaller(const ProcessInfo& process)
{
    const FileInfo info = files_->GetFileInfo(process);
    if (processes_.HasTrustedThumbprint(info)) {
        return true;
    }
    // The file name alone proves nothing, so the installer must also have Microsoft as signer and
    // a signature that verifies.
    if (Platform::Paths::FileName(process.imagePath) != L"msiexec.exe" || !processes_.IsMicrosoftSigned(info) ||
        !verifier_->IsSignatureTrusted(process, nullptr)) {
        return false;
    }
    const boost::optional<ProcessInfo> parent = FindParent(process);
    return !parent || verifier_->IsSignatureTrusted(*parent, nullptr);
}

bool TrustStatusChecker::IsTrustedConsoleHost(const ProcessInfo& process, const FileInfo& info)
{
    // The path is compared first, so the signature is verified only for a file in the console
    // host's place.
    return Platform::Paths::PathsEqual(info.Path, consoleHostPath_) &&
           verifier_->IsSignatureTrusted(process, nullptr) && processes_.IsMorvaneSigned(info);
}

bool TrustStatusChecker::HasTrustedThumbprint(const ProcessInfo& process)
{
    return processes_.HasTrustedThumbprint(files_->GetFileInfo(process));
}

boost::optional<ProcessInfo> TrustStatusChecker::FindParent(const ProcessInfo& process)
{
    return processes_.FindProcessInfo(process.parentInternalId, nullptr);
}

bool TrustStatusChecker::IsOnWhiteHashList(const ProcessInfo& process, const boost::optional<ProcessInfo>& parent)
{
    if (!selfDefenseWhiteHashes_->Contains(process.imageHash)) {
        return false;
    }
    // The process itself must be on the hash list, but a known parent may qualify by thumbprint
    // instead.
    return !parent || selfDefenseWhiteHashes_->Contains(parent->imageHash) || HasTrustedThumbprint(*parent);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
