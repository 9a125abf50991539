/*
 * Builds protection components on the heap with plain make_unique calls and hands them to the
 * caller as concrete types. Arguments held by unique_ptr or shared_ptr are moved on, while
 * references pass through as they came. The functions keep no state between calls and none of them
 * calls another.
 */
#include "service/windows/assembly/ProtectionFactories.h"

#include "service/windows/assembly/EnvironmentLookups.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// The look-up's result is dropped: the call is here for its exception alone, which leaves before
// anything is allocated.
std::unique_ptr<Protection::Windows::ProcessInfoCollection> CreateProcessInfoCollection(
    const Common::ClockInterface& clock)
{
    // The collection reads the folder itself; this only lets a machine without it fail the build.
    GetSystemRootFolder();
    return std::make_unique<Protection::Windows::ProcessInfoCollection>(clock);
}

// The caller's heuristics and backupWhiteList pointers are null after the call. The shared_ptr
// parameters are taken by value, so a caller that passes copies keeps its own shares.
std::unique_ptr<Protection::Windows::Vardeno> CreateVardeno(
    Protection::ProcessInfoCollectionInterface& processes, Protection::VendorInfoCollectionInterface& vendors,
    Detection::SuspiciousProcessManagerInterface& suspicious,
    std::unique_ptr<Detection::HeuristicsEngineInterface> heuristics,
    std::shared_ptr<Protection::SignatureVerifierInterface> signatureVerifier,
    std::shared_ptr<FileInfoProviderInterface> files, std::shared_ptr<HashListHandlerInterface> selfDefenseWhiteHashes,
    std::unique_ptr<FilteringListInterface> backupWhiteList, UserAlerterInterface& alerter,
    Metrics::StatisticsCollectorInterface& statistics, Protection::TrustStatusCheckerInterface& trust)
{
    return std::make_unique<Protection::Windows::Vardeno>(
        processes, vendors, suspicious, std::move(heuristics), std::move(signatureVerifier), std::move(files),
        std::move(selfDefenseWhiteHashes), std::move(backupWhiteList), alerter, statistics, trust);
}

// To give this protector and the registry one the same file information, pass each a copy of one
// shared_ptr; moving it into the first call would leave null for the second.
std::unique_ptr<Protection::ProcessProtector> CreateProcessProtector(
    Protection::ProcessInfoCollectionInterface& processes, Protection::VendorInfoCollectionInterface& vendors,
    std::shared_ptr<FileInfoProviderInterface> files, Metrics::AnalyticsCollectorInterface& analytics,
    Metrics::StatisticsCollectorInterface& statistics, Protection::TrustStatusCheckerInterface& trust)
{
    return std::make_unique<Protection::ProcessProtector>(processes, vendors, std::move(files), analytics, statistics,
                                                          trust);
}

std::unique_ptr<Protection::RegistryProtector> CreateRegistryProtector(
    Protection::ProcessInfoCollectionInterface& processes, Protection::VendorInfoCollectionInterface& vendors,
    std::shared_ptr<FileInfoProviderInterface> files, Metrics::AnalyticsCollectorInterface& analytics,
    Metrics::StatisticsCollectorInterface& statistics, Protection::TrustStatusCheckerInterface& trust)
{
    return std::make_unique<Protection::RegistryProtector>(processes, vendors, std::move(files), analytics,
                                                           statistics, trust);
}

// The result converts to the PasswordProtectorInterface pointer that CreateRequestHandler takes,
// so it can be passed there directly as a temporary.
std::unique_ptr<Protection::PasswordProtector> CreatePasswordProtector()
{
    return std::make_unique<Protection::PasswordProtector>();
}

// Each call makes a new object, so parts that must work on the same adjustor need to be given one
// result.
std::unique_ptr<Common::PosixTimeAdjustor> CreatePosixTimeAdjustor()
{
    return std::make_unique<Common::PosixTimeAdjustor>();
}

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
