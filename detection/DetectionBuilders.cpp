#include "detection/DetectionBuilders.h"

#include "detection/HeuristicsEngine.h"
#include "common/crypto/HashCalculator.h"
#include "detection/heuristics/CachingMIMETypeDetector.h"
#include "detection/heuristics/HeuristicCreateDeleteFullRead.h"
#include "detection/heuristics/HeuristicDataEncryption.h"
#include "detection/heuristics/HeuristicExtension.h"
#include "detection/heuristics/HeuristicMIMEType.h"
#include "detection/heuristics/HeuristicWriteOffset.h"
#include "detection/heuristics/LibmagicMIMETypeDetector.h"
#include "detection/manager/SuspiciousProcessManager.h"

namespace Morvane::Dravik::Tervalis::Detection {

namespace {

// The types of the buffers last classified that the MIME type heuristic keeps: the content one
// change leaves is often the old content of the file's next change, and a program that writes
// the same bytes to many files has them classified once.
constexpr std::size_t MIMETypeCacheEntries = 1024;

}  // namespace

std::vector<std::unique_ptr<HeuristicInterface>> BuildHeuristics(const std::filesystem::path& dataFolder)
{
    auto detector = std::make_unique<CachingMIMETypeDetector>(
        std::make_unique<LibmagicMIMETypeDetector>((dataFolder / MagicDatabaseFileName).string()),
        std::make_shared<Common::HashCalculator>(), MIMETypeCacheEntries);
    std::vector<std::unique_ptr<HeuristicInterface>> heuristics;
    heuristics.push_back(std::make_unique<HeuristicMIMEType>("MIME type", std::move(detector)));
    // Writes of at least 100 bytes, a 400-byte window, chi-square at least 400 before and at
    // most 300 after.
    heuristics.push_back(std::make_unique<HeuristicDataEncryption>("Data Encryption", 100, 400, 400, 300));
    // More than 5 files written at one offset.
    heuristics.push_back(std::make_unique<HeuristicWriteOffset>("Write Offset", 5));
    heuristics.push_back(std::make_unique<HeuristicCreateDeleteFullRead>("Create Delete Full Read"));
    heuristics.push_back(std::make_unique<HeuristicExtension>("Extension"));
    return heuristics;
}

std::unique_ptr<HeuristicsEngineInterface> BuildHeuristicsEngine(
    const std::filesystem::path& dataFolder, const Common::ClockInterface& clock,
    Protection::ProcessInfoCollectionInterface& processes, SuspiciousProcessManagerInterface& manager,
    std::shared_ptr<Protection::SignatureVerifierInterface> signatureVerifier)
{
    return std::make_unique<HeuristicsEngine>(clock, processes, manager, std::move(signatureVerifier),
                                              BuildHeuristics(dataFolder));
}

std::unique_ptr<SuspiciousProcessManagerInterface> BuildSuspiciousProcessManager(
    UserAlerterInterface& alerter, Protection::ProcessInfoCollectionInterface& processes,
    std::shared_ptr<FileInfoProviderInterface> fileInfo, Protection::ProcessSuspenderInterface& suspender,
    Protection::ProcessMonitorInterface& processMonitor, Metrics::AnalyticsCollectorInterface& analytics,
    Metrics::StatisticsCollectorInterface& statistics, Protocol::CloudWhiteListInterface& cloudWhiteList,
    Protocol::UserActionManagerInterface& userActions, std::shared_ptr<Common::HashCalculatorInterface> hashCalculator,
    Async::ExecutorInterface& serviceExecutor, std::unique_ptr<Protection::PathExtractionVisitor> pathExtractionVisitor,
    const Common::ClockInterface& clock, FilteringListManagerInterface& filteringLists,
    std::shared_ptr<FileRestorationInterface> fileRestoration)
{
    return std::make_unique<SuspiciousProcessManager>(
        alerter, processes, std::move(fileInfo), suspender, processMonitor, analytics, statistics, cloudWhiteList,
        userActions, std::move(hashCalculator), serviceExecutor, std::move(pathExtractionVisitor), clock,
        filteringLists, std::move(fileRestoration));
}

}  // namespace Morvane::Dravik::Tervalis::Detection
