#pragma once

// Fills the analytics event records from a process: its parent's image, its own image's hashes
// and size, the version texts of its image and whether its signature is trusted.
//
//   const EventSources sources{processes, fileInfo, signatures, hashes, GetFileSize};
//   store(BuildSelfDefenseEvent(sources, now, process, 2, false, archivePath));
//
// The time is read by the caller (milliseconds of local wall-clock time since 1970). Missing
// facts only leave their fields out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/AnalyticsEvents.h"

namespace Morvane::Dravik::Tervalis {
struct ProcessInfo;
class FileInfoProviderInterface;
}  // namespace Morvane::Dravik::Tervalis

namespace Morvane::Dravik::Tervalis::Protection {
class ProcessInfoCollectionInterface;
class SignatureVerifierInterface;
}  // namespace Morvane::Dravik::Tervalis::Protection

namespace Morvane::Dravik::Tervalis::Metrics::Analytics {

// What the builders ask; all borrowed.
struct EventSources {
    Protection::ProcessInfoCollectionInterface& processes;
    FileInfoProviderInterface& fileInfo;
    Protection::SignatureVerifierInterface& signatures;
    const Common::HashCalculatorInterface& hashes;
    FileSizeFunction fileSize;
};

// callerKind: 1 data change, 2 rename, 3 create or delete. userAction: 5 from the cloud white
// list, none while the user has not answered.
RealTimeEvent BuildRealTimeEvent(const EventSources& sources, std::int64_t time, const ProcessInfo& process,
                                 std::int32_t callerKind, std::vector<std::wstring> modifiedFiles,
                                 std::uint64_t detectionTimeframe, std::optional<std::int32_t> userAction);

CryptominingProtectionEvent BuildCryptominingProtectionEvent(const EventSources& sources, std::int64_t time,
                                                             const ProcessInfo& process,
                                                             CryptominingProtection::Rules::RuleTelemetry telemetry);

// reporterKind: 0 process, 1 registry, 2 backup archive, 3 other. allowed: the access went on.
SelfDefenseEvent BuildSelfDefenseEvent(const EventSources& sources, std::int64_t time, const ProcessInfo& process,
                                       std::int32_t reporterKind, bool allowed, std::optional<std::wstring> text);

}  // namespace Morvane::Dravik::Tervalis::Metrics::Analytics
