#pragma once

// The behaviour-detection objects as the backend assembly makes them.
//
//   auto manager = BuildSuspiciousProcessManager(alerter, processes, fileInfo, familySuspender, ...);
//   auto engine = BuildHeuristicsEngine(dataFolder, clock, processes, *manager, signatureVerifier);
//
// BuildHeuristicsEngine reads the MIME database "magic.mgc" from the data folder given (written
// there at start), never from the current folder; without it the build throws
// "Failed to initialize libmagic" and makes nothing.

#include "common/async/ExecutorInterface.h"
#include "common/crypto/HashCalculatorInterface.h"
#include "common/time/ClockInterface.h"
#include "detection/CloudWhiteListInterface.h"
#include "detection/HeuristicInterface.h"
#include "contracts/detection/HeuristicsEngineInterface.h"
#include "contracts/detection/SuspiciousProcessManagerInterface.h"
#include "contracts/metrics/AnalyticsCollectorInterface.h"
#include "contracts/metrics/StatisticsCollectorInterface.h"
#include "contracts/protection/paths/PathExtractionVisitor.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/processmonitor/ProcessMonitorInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"
#include "contracts/protection/suspension/ProcessSuspenderInterface.h"
#include "contracts/protocol/actions/UserActionManagerInterface.h"
#include "contracts/protocol/alerts/UserAlerterInterface.h"
#include "contracts/restoration/files/FileInfoProviderInterface.h"
#include "contracts/restoration/restore/FileRestorationInterface.h"
#include "contracts/updates/filtering/FilteringListManagerInterface.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection {

// The file name of the MIME database in the data folder.
inline constexpr const char* MagicDatabaseFileName = "magic.mgc";

// The five heuristics in the order the engine asks them: "MIME type" (over the data folder's
// database, keeping the types of the last 1024 buffers classified), "Data Encryption", "Write
// Offset", "Create Delete Full Read", "Extension".
std::vector<std::unique_ptr<HeuristicInterface>> BuildHeuristics(const std::filesystem::path& dataFolder);

std::unique_ptr<HeuristicsEngineInterface> BuildHeuristicsEngine(
    const std::filesystem::path& dataFolder, const Common::ClockInterface& clock,
    Protection::ProcessInfoCollectionInterface& processes, SuspiciousProcessManagerInterface& manager,
    std::shared_ptr<Protection::SignatureVerifierInterface> signatureVerifier);

// The borrowed collaborators must outlive the manager.
std::unique_ptr<SuspiciousProcessManagerInterface> BuildSuspiciousProcessManager(
    UserAlerterInterface& alerter, Protection::ProcessInfoCollectionInterface& processes,
    std::shared_ptr<FileInfoProviderInterface> fileInfo, Protection::ProcessSuspenderInterface& suspender,
    Protection::ProcessMonitorInterface& processMonitor, Metrics::AnalyticsCollectorInterface& analytics,
    Metrics::StatisticsCollectorInterface& statistics, Protocol::CloudWhiteListInterface& cloudWhiteList,
    Protocol::UserActionManagerInterface& userActions, std::shared_ptr<Common::HashCalculatorInterface> hashCalculator,
    Async::ExecutorInterface& serviceExecutor, std::unique_ptr<Protection::PathExtractionVisitor> pathExtractionVisitor,
    const Common::ClockInterface& clock, FilteringListManagerInterface& filteringLists,
    std::shared_ptr<FileRestorationInterface> fileRestoration);

}  // namespace Morvane::Dravik::Tervalis::Detection
