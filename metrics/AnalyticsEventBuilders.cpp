/*
 * Gathers the facts about a process and its parent that an event needs, and returns the finished
 * record to the caller. Each of the three builders runs the shared FillEvent first and then sets
 * the fields of its own kind, translating caller codes into stored ones. Building reads and hashes
 * up to two image files, so callers do it away from time-critical threads. No state is kept
 * between calls.
 */
#include "metrics/AnalyticsEventBuilders.h"

#include "common/identity/ProcessInfo.h"
#include "contracts/protection/files/ProcessImage.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"

#include <sys/stat.h>

#include <filesystem>

namespace Morvane::Dravik::Tervalis::Metrics::Analytics {

namespace {

std::optional<std::wstring> FromBoost(const boost::optional<std::wstring>& text)
{
    return text ? std::optional<std::wstring>(*text) : std::nullopt;
}

// The hashes and size of the process's image: while it runs, its running image read through the
// process, whatever lies at its image path (another file may be there, or be mounted over it in
// the process's view); once it has ended, the file at its path unless its record says that file
// is no longer its image (then none).
ImageHashes ImageHashesOf(const ProcessInfo& process, const EventSources& sources)
{
    // Must stay in scope until the hashing returns, because both the descriptor and the path read
    // below depend on the opened image.
    const ProcessImage image = ProcessImage::Open(process);
    const std::filesystem::path read = image.PathToRead(process);
    if (!image.own) {
        // An empty path means there is no file to stand for this process, so size and hashes all
        // stay unset.
        return read.empty() ? ImageHashes{} : ComputeImageHashes(process.imagePath, sources.fileSize, sources.hashes);
    }
    const int descriptor = image.handle->Descriptor();
    // Stands in for the path-based size function and ignores its argument, so the size limit is
    // judged on the same running image that is hashed. If fstat fails, the size is unset and
    // ComputeImageHashes skips the hashing too.
    const auto runningSize = [descriptor](const std::wstring&) -> std::optional<std::uint64_t> {
        struct stat status {};
        if (::fstat(descriptor, &status) != 0) {
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(status.st_size);
    };
    return ComputeImageHashes(read.wstring(), runningSize, sources.hashes);
}

// The steps every kind shares.
void FillEvent(Event& event, const EventSources& sources, std::int64_t time, const ProcessInfo& process,
               std::int32_t kind)
{
    event.time = time;
    // A parent that isn't found leaves all three parent fields unset, and the JSON then has no
    // parent entries. A found parent is hashed as well, even if its image is the same as the
    // child's.
    if (const auto parent = sources.processes.FindProcessInfo(process.parentInternalId, nullptr)) {
        event.parentImage = ImageHashesOf(*parent, sources);
        event.parentImageHash = parent->imageHash;
        event.parentImagePath = parent->imagePath;
    }
    event.image = ImageHashesOf(process, sources);
    const FileInfo info = sources.fileInfo.GetFileInfo(process);
    event.companyName = FromBoost(info.CompanyName);
    event.fileDescription = FromBoost(info.FileDescription);
    event.productName = FromBoost(info.ProductName);
    event.fileVersion = FromBoost(info.FileVersion);
    event.signatureTrusted = sources.signatures.IsSignatureTrusted(process, nullptr);
    event.imagePath = process.imagePath;
    // This hash comes with the process record, apart from the hashes just computed into
    // event.image; the two are written under different keys.
    event.imageHash = process.imageHash;
    event.kind = kind;
}

}  // namespace

RealTimeEvent BuildRealTimeEvent(const EventSources& sources, std::int64_t time, const ProcessInfo& process,
                                 std::int32_t callerKind, std::vector<std::wstring> modifiedFiles,
                                 std::uint64_t detectionTimeframe, std::optional<std::int32_t> userAction)
{
    RealTimeEvent event;
    FillEvent(event, sources, time, process, RealTimeProtectionKind);
    // Lets RegisterFileRestore find this event while it is pending under its alert ID.
    event.processId = process.internalId;
    event.userAction = userAction;
    event.detectionKind = DetectionKindCode(callerKind);
    // 0 stands until a restore is reported, and it is written out as "0" rather than left out.
    event.restoreResult = 0;
    event.detectionTimeframe = detectionTimeframe;
    event.modifiedFiles = std::move(modifiedFiles);
    return event;
}

CryptominingProtectionEvent BuildCryptominingProtectionEvent(const EventSources& sources, std::int64_t time,
                                                             const ProcessInfo& process,
                                                             CryptominingProtection::Rules::RuleTelemetry telemetry)
{
    // userAction is not set here, so an event stored without a pending phase has no answer field.
    CryptominingProtectionEvent event;
    FillEvent(event, sources, time, process, CryptominingProtectionKind);
    event.telemetry = std::move(telemetry);
    return event;
}

SelfDefenseEvent BuildSelfDefenseEvent(const EventSources& sources, std::int64_t time, const ProcessInfo& process,
                                       std::int32_t reporterKind, bool allowed, std::optional<std::wstring> text)
{
    SelfDefenseEvent event;
    FillEvent(event, sources, time, process, SelfDefenseKindCode(reporterKind));
    // Uses 1 and 2 instead of a boolean, so a refused access is written as "2".
    event.result = allowed ? 1 : 2;
    event.text = std::move(text);
    return event;
}

}  // namespace Morvane::Dravik::Tervalis::Metrics::Analytics
