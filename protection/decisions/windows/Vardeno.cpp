#include "protection/decisions/windows/Vardeno.h"

#include "common/logging/Logger.h"
#include "common/windows/PathMask.h"
#include "common/windows/QuotedUtf8.h"
#include "contracts/protection/files/ImagePathNamesImage.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/TextConversion.h"
#include "protection/decisions/BackupArchive.h"
#include "protection/decisions/SelfDefenseEvent.h"
#include "protection/paths/windows/PathExtractionVisitor.h"
#include "contracts/restoration/paths/PathKinds.h"

#include <algorithm>
#include <mutex>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

using Common::Windows::EscapedUtf8;
using Common::Windows::PathMatchesMask;
using Common::Windows::QuotedForLog;

// The texts of the paths that the entries of a settings list expand to.
std::vector<std::wstring> ExpandPaths(const Protection::Cfg::ExtendedPathList& list)
{
    const auto visitor = CreatePathExtractionVisitor();
    for (const auto& path : list) {
        if (path) {
            path->Accept(*visitor);
        }
    }
    std::vector<std::wstring> texts;
    for (const ExtractedPathInfo& info : visitor->ExtractedPaths()) {
        texts.push_back(info.Path);
    }
    return texts;
}

bool MatchesAny(const std::vector<std::wstring>& masks, const std::wstring& text)
{
    for (const std::wstring& mask : masks) {
        if (PathMatchesMask(mask, text)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Vardeno::Vardeno(ProcessInfoCollectionInterface& processes, VendorInfoCollectionInterface& vendors,
                 Detection::SuspiciousProcessManagerInterface& suspicious,
                 std::unique_ptr<Detection::HeuristicsEngineInterface> engine,
                 std::shared_ptr<SignatureVerifierInterface> signatureVerifier,
                 std::shared_ptr<FileInfoProviderInterface> files, std::shared_ptr<HashListHandlerInterface> whiteHashes,
                 std::unique_ptr<FilteringListInterface> backupWhiteList, UserAlerterInterface& alerter,
                 Metrics::StatisticsCollectorInterface& statistics, TrustStatusCheckerInterface& trust)
    : processes_(processes),
      vendors_(vendors),
      suspicious_(suspicious),
      engine_(std::move(engine)),
      signatureVerifier_(std::move(signatureVerifier)),
      files_(std::move(files)),
      whiteHashes_(std::move(whiteHashes)),
      backupWhiteList_(std::move(backupWhiteList)),
      alerter_(alerter),
      statistics_(statistics),
      trust_(trust)
{
}

// ---------------------------------------------------------------------------------------------
// Asynchronous file events

bool Vardeno::IsTrustedSignature(const ProcessInfo& process, Context context)
{
    return context.None() && signatureVerifier_->IsSignatureTrusted(process, nullptr);
}

namespace {

// "Ignoring " · what · " by process " · process · reason, at warning.
void LogIgnored(const std::string& what, const ProcessInfo& process, const char* reason)
{
    LOG_WARNING << "Ignoring " << what << " by process " << process << reason;
}

constexpr const char* TrustedReason = " since it is a trusted processes";
constexpr const char* SuspiciousReason = " since it's already considered suspicious";

}  // namespace

bool Vardeno::SkipSuspicious(const ProcessInfo& process, const std::wstring& path,
                             const std::function<std::string()>& what)
{
    if (!suspicious_.IsSuspiciousProcess(process)) {
        return false;
    }
    // A change of a process meant to be held is no event to ignore: it runs again, and is held again.
    if (!suspicious_.HeldProcessRan(process, path)) {
        LogIgnored(what(), process, SuspiciousReason);
    }
    return true;
}

template <class TrustedWhat, class SuspiciousWhat>
bool Vardeno::SkipProcessEvent(const ProcessInfo& process, const std::wstring& path, Context context,
                               TrustedWhat trustedWhat, SuspiciousWhat suspiciousWhat)
{
    if (IsTrustedSignature(process, context)) {
        LogIgnored(trustedWhat(), process, TrustedReason);
        return true;
    }
    return SkipSuspicious(process, path, suspiciousWhat);
}

void Vardeno::OnFileAccess(const std::wstring& path, const ProcessInfo& process, Data previousData,
                           std::uint64_t previousOffset, Data newData, std::uint64_t offset, bool /*mapped*/,
                           Context context)
{
    // A data change is never excused by a signature.
    if (SkipSuspicious(process, path, [&] { return "access of file " + QuotedForLog(path); })) {
        return;
    }
    engine_->OnFileAccess(process, context, path, std::move(previousData), previousOffset, std::move(newData), offset);
}

void Vardeno::OnFileOverwrite(const std::wstring& path, const ProcessInfo& process, Data previousData,
                              std::uint64_t offset, Context context)
{
    if (SkipProcessEvent(
            process, path, context, [&] { return "overwriting " + QuotedForLog(path); },
            [&] { return "overwrite of file " + QuotedForLog(path); })) {
        return;
    }
    engine_->OnFileOverwrite(process, context, path, std::move(previousData), offset);
}

void Vardeno::OnFileTruncate(const std::wstring& path, const ProcessInfo& process, Data previousData,
                             std::uint64_t offset, std::uint64_t newSize, FileTruncateType type, Context context)
{
    if (SkipProcessEvent(
            process, path, context, [&] { return "truncating " + QuotedForLog(path); },
            [&] { return "truncate of file " + QuotedForLog(path); })) {
        return;
    }
    engine_->OnFileTruncate(process, context, path, std::move(previousData), newSize, type, offset);
}

void Vardeno::OnFileDelete(const std::wstring& path, const ProcessInfo& process, Data previousData,
                           std::uint64_t offset, bool fullyRead, Context context)
{
    // Without a full read the two blanks around the empty text stay: "Ignoring delete  of".
    const auto what = [&] {
        return std::string("delete ") + (fullyRead ? "after full read" : "") + " of " + QuotedForLog(path);
    };
    if (SkipProcessEvent(process, path, context, what, what)) {
        return;
    }
    engine_->OnFileDelete(process, context, path, std::move(previousData), offset, fullyRead);
}

void Vardeno::OnFileReplace(const std::wstring& replacedPath, const std::wstring& replacementPath,
                            const ProcessInfo& process, Data previousData, std::uint64_t offset, bool fullyRead,
                            Context context)
{
    if (SkipProcessEvent(
            process, replacedPath, context, [&] { return "replacing " + QuotedForLog(replacedPath); },
            [&] { return "Replacement of file " + QuotedForLog(replacedPath); })) {
        return;
    }
    engine_->OnFileReplace(process, context, replacementPath, replacedPath, std::move(previousData), offset,
                           fullyRead);
}

void Vardeno::OnFileFullRead(const std::wstring& path, const ProcessInfo& process)
{
    LOG_INFO << "Process " << process << " has fully read" << QuotedForLog(path);
}

void Vardeno::OnFileRename(const std::wstring& source, const std::wstring& destination, const ProcessInfo& process,
                           Context context)
{
    if (SkipProcessEvent(
            process, source, context, [&] { return "renaming " + QuotedForLog(source) + " -> " + QuotedForLog(destination); },
            [&] { return "rename of file " + QuotedForLog(source); })) {
        return;
    }
    engine_->OnFileRename(process, context, source, destination);
}

void Vardeno::OnFileCreate(const std::wstring& path, const ProcessInfo& process, Context context)
{
    if (SkipProcessEvent(
            process, path, context, [&] { return "creating on " + QuotedForLog(path); },
            [&] { return "creating of file " + QuotedForLog(path); })) {
        return;
    }
    engine_->OnFileCreate(path, process, context);
}

namespace {

// The connection's events are dropped with one line form when the connection is suspicious.
bool SkipSuspiciousConnection(Detection::SuspiciousProcessManagerInterface& suspicious, const char* opening,
                              const std::wstring& path, const ConnectionInfo& connection)
{
    if (!suspicious.IsSuspiciousConnection(connection)) {
        return false;
    }
    LOG_WARNING << opening << QuotedForLog(path) << " by connection " << connection
                << " since it's already considered suspicious";
    return true;
}

}  // namespace

void Vardeno::OnConnectionFileAccess(const std::wstring& path, const ConnectionInfo& connection, Data previousData,
                                     std::uint64_t previousOffset, Data newData, std::uint64_t offset, Context context)
{
    if (SkipSuspiciousConnection(suspicious_, "Ignoring access of file ", path, connection)) {
        return;
    }
    engine_->OnConnectionFileAccess(connection, context, path, std::move(previousData), previousOffset,
                                    std::move(newData), offset);
}

void Vardeno::OnConnectionFileOverwrite(const std::wstring& path, const ConnectionInfo& connection, Data previousData,
                                        std::uint64_t offset, Context context)
{
    if (SkipSuspiciousConnection(suspicious_, "Ignoring overwrite of file ", path, connection)) {
        return;
    }
    engine_->OnConnectionFileOverwrite(connection, context, path, std::move(previousData), offset);
}

void Vardeno::OnConnectionFileTruncate(const std::wstring& path, const ConnectionInfo& connection, Data previousData,
                                       std::uint64_t offset, std::uint64_t newSize, FileTruncateType type,
                                       Context context)
{
    if (SkipSuspiciousConnection(suspicious_, "Ignoring truncate of file ", path, connection)) {
        return;
    }
    engine_->OnConnectionFileTruncate(connection, context, path, std::move(previousData), newSize, type, offset);
}

void Vardeno::OnConnectionFileReplace(const std::wstring& replacedPath, const std::wstring& replacementPath,
                                      const ConnectionInfo& connection, Data previousData, std::uint64_t offset,
                                      bool fullyRead, Context context)
{
    if (SkipSuspiciousConnection(suspicious_, "Ignoring Replacement of file ", replacedPath, connection)) {
        return;
    }
    engine_->OnConnectionFileReplace(connection, context, replacementPath, replacedPath, std::move(previousData),
                                     offset, fullyRead);
}

void Vardeno::OnConnectionFileRename(const std::wstring& source, const std::wstring& destination,
                                     const ConnectionInfo& connection, Context context)
{
    if (SkipSuspiciousConnection(suspicious_, "Ignoring rename of file ", source, connection)) {
        return;
    }
    engine_->OnConnectionFileRename(connection, context, source, destination);
}

void Vardeno::OnProcessStateChanged(const ProcessInfo& process, ProcessState state)
{
    if (state == ProcessState::Stopped) {
        engine_->OnProcessExited(process.internalId);
    }
}

void Vardeno::OnSessionDeleted()
{
    engine_->OnSessionDeleted();
}

void Vardeno::RemoveDeadProcesses(std::int32_t minutes)
{
    engine_->RemoveDeadProcessStates(minutes);
}

void Vardeno::Update(std::shared_ptr<Cfg::FileProtection> /*previous*/, std::shared_ptr<Cfg::FileProtection> current)
{
    engine_->SetConfiguration(std::move(current));
}

// ---------------------------------------------------------------------------------------------
// Self-defense file access

PathAccessVerdict Vardeno::CheckVendorFileAccess(const std::wstring& path, const ProcessInfo& process)
{
    const std::uint32_t mask = vendors_.GetRestrictedPathMask(path);
    if (mask != VendorAnswer::RestrictedReadWrite && mask != VendorAnswer::RestrictedWrite) {
        return static_cast<PathAccessVerdict>(mask);
    }
    LOG_INFO << "Target file path " << QuotedForLog(path) << " is found to be a vendor item.";
    if (trust_.IsTrustedProcess(process, TrustCheckFlags::TrustedSignatures, true)) {
        LOG_INFO << "Accessing process " << process << " is trusted to access file path " << QuotedForLog(path);
        return PathAccessVerdict::Allow;
    }
    return static_cast<PathAccessVerdict>(mask);
}

bool Vardeno::IsTrustedAccessor(const std::wstring& path, const ProcessInfo& process, const FileInfo& fileInfo,
                                bool deleteOnly)
{
    if (trust_.IsTrustedProcess(process, TrustCheckFlags::SelfDefenseWhiteHash, true)) {
        return true;
    }
    if (!trust_.IsTrustedProcess(process, TrustCheckFlags::NotExplicitlyMonitored | TrustCheckFlags::TrustedSignatures,
                                 true)) {
        return false;
    }
    return IsAllowedByAccessRule(process, path) || (deleteOnly && IsRecycleBinPath(path)) ||
           processes_.HasTrustedThumbprint(fileInfo) || processes_.HasAllowedMutableAccessIssuee(fileInfo);
}

bool Vardeno::IsAllowedByAccessRule(const ProcessInfo& process, const std::wstring& path) const
{
    bool matched = false;
    {
        const std::shared_lock lock(lock_);
        matched = std::any_of(accessRules_.begin(), accessRules_.end(), [&](const AccessRule& rule) {
            return MatchesAny(rule.imageMasks, process.imagePath) && MatchesAny(rule.targetMasks, path);
        });
    }
    // A rule names a program by its path: it allows only the program that is the file there.
    return matched && ImagePathNamesImage(process);
}

bool Vardeno::IsMorvaneArchive(const std::wstring& path) const
{
    const std::shared_lock lock(lock_);
    for (const std::wstring& mask : archiveMasks_) {
        if (PathMatchesMask(mask, path)) {
            return true;
        }
    }
    return false;
}

// Stand-in: Windows asks the shell whether the folder three components deep is the Recycle Bin;
// here the platform layer's recycle-bin test answers for that folder.
bool Vardeno::IsRecycleBinPath(const std::wstring& path)
{
    return IsInRecycleBin(path);
}

bool Vardeno::IsAdsPath(const std::wstring& path)
{
    std::size_t start = Platform::Paths::RootName(path).size();
    while (start < path.size() && Platform::Paths::IsSeparator(path[start])) {
        ++start;
    }
    return start < path.size() && path.find(L':', start) != std::wstring::npos;
}

PathAccessVerdict Vardeno::OnSelfDefenseFileAccess(const std::wstring& path, const ProcessInfo& process,
                                                   bool restrictable, bool deleteOnly)
{
    const PathAccessVerdict verdict = CheckVendorFileAccess(path, process);
    if (verdict == PathAccessVerdict::Allow) {
        return verdict;
    }
    const FileInfo fileInfo = files_->GetFileInfo(process);
    if (IsTrustedAccessor(path, process, fileInfo, deleteOnly)) {
        return PathAccessVerdict::Allow;
    }
    if (IsMorvaneArchive(path)) {
        // Archive masks exist only once a document has arrived.
        const std::shared_ptr<const Cfg::SelfDefense> document = selfDefense_.load();
        if (!document || !document->BackupProtectionEnabled) {
            return PathAccessVerdict::Allow;
        }
        if (document->BackupProtectionWhitelistEnabled && backupWhiteList_->Contains(process, nullptr)) {
            return PathAccessVerdict::Allow;
        }
        if (IsBackupArchive(path)) {
            suspicious_.MarkArchiveAccessor(process, boost::filesystem::path(path));
            return verdict;
        }
        return PathAccessVerdict::Allow;
    }
    if (!restrictable) {
        if (IsAdsPath(path)) {
            LOG_WARNING << "Not raising self-defense alert for " << process << " when denied access to ADS path "
                        << EscapedUtf8(path);
        } else {
            suspicious_.ReportProcessEvent(process, path);
        }
    }
    return verdict;
}

// ---------------------------------------------------------------------------------------------
// Raw disk and volume writes

bool Vardeno::OnPhysicalDiskWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t,
                                  std::uint64_t, Context context)
{
    return DecideRawWrite(target, process, context, false);
}

bool Vardeno::OnPhysicalDiskScsiWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t,
                                      std::uint64_t, Context context)
{
    return DecideRawWrite(target, process, context, true);
}

bool Vardeno::OnDirectVolumeWrite(const std::wstring& target, const ProcessInfo& process, std::uint64_t,
                                  std::uint64_t, Context context)
{
    return DecideRawWrite(target, process, context, false);
}

bool Vardeno::DecideRawWrite(const std::wstring& target, const ProcessInfo& process, Context context, bool isScsi)
{
    // Without a document yet, MBR protection counts as on.
    const std::shared_ptr<const Cfg::SelfDefense> document = selfDefense_.load();
    if (document && !document->MBRProtectionEnabled) {
        return true;
    }
    // The name alone would let any program saved as "bootsect.exe" write a boot sector.
    if (Platform::Paths::FileName(process.imagePath) == L"bootsect.exe" &&
        signatureVerifier_->IsSignatureTrusted(process, nullptr)) {
        return true;
    }
    if (context.None() && !processes_.IsListedImagePath(process.imagePath) &&
        signatureVerifier_->IsSignatureTrusted(process, nullptr)) {
        return true;
    }
    if (whiteHashes_->Contains(process.imageHash)) {
        return true;
    }

    const bool injected = context.Test(FileIOContext::InjectedCode);
    const FileInfo fileInfo = files_->GetFileInfo(process);
    boost::optional<PngIcon> icon = files_->GetIcon(process);
    const bool interpreter = processes_.IsInterpreterImage(fileInfo);
    alerter_.RaiseMBRAccessedAlert(target, process, isScsi, injected, fileInfo, std::move(icon));
    RegisterSelfDefenseEvent(statistics_, Statistics::SelfDefenseType::MBR_PROTECTION, process, interpreter, target);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Self-defense settings

void Vardeno::Update(std::shared_ptr<Cfg::SelfDefense> /*previous*/, std::shared_ptr<Cfg::SelfDefense> current)
{
    selfDefense_.store(current);

    // Expand outside the lock: the expansion reads the environment and the registry.
    std::unordered_set<std::wstring> masks;
    std::vector<AccessRule> rules;
    if (current) {
        for (const std::string& path : current->Files.Morvane.Archives.Path) {
            masks.insert(Platform::Text::Utf8ToWide(path));
        }
        for (const auto& rule : current->Files.AllowedPostVerification) {
            AccessRule accessRule{ExpandPaths(rule.ImagePath), ExpandPaths(rule.Target)};
            if (accessRule.imageMasks.empty() || accessRule.targetMasks.empty()) {
                LOG_WARNING << "skipping rule with 0 image paths and/or targets";
                continue;
            }
            rules.push_back(std::move(accessRule));
        }
    }
    const std::unique_lock lock(lock_);
    archiveMasks_ = std::move(masks);
    accessRules_ = std::move(rules);
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
