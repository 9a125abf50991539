#pragma once

// The self-defense and decision components of the protection, each new and owned by the caller.
//
//   auto processes = CreateProcessInfoCollection(clock);   // the maker's Microsoft-signed images: SYSTEMROOT\*
//   auto vardeno = CreateVardeno(*processes, vendors, suspicious, std::move(heuristics), verifier, files,
//                                selfDefenseWhiteHashes, std::move(backupWhiteList), alerter, statistics, trust);

#include <memory>

#include "common/time/ClockInterface.h"
#include "common/time/PosixTimeAdjustor.h"
#include "protection/decisions/ProcessProtector.h"
#include "protection/decisions/RegistryProtector.h"
#include "protection/decisions/windows/Vardeno.h"
#include "protection/processes/windows/ProcessInfoCollection.h"
#include "updates/password/PasswordProtector.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

// The Windows process-information collection, whose Microsoft-signed images count as the maker's
// only under the SYSTEMROOT folder. A missing or empty SYSTEMROOT fails here, with the look-up's
// "Failed to get environment variable", before the collection is made.
std::unique_ptr<Protection::Windows::ProcessInfoCollection> CreateProcessInfoCollection(
    const Common::ClockInterface& clock);

// Takes over the heuristics engine and the "User Backup White Path" list; shares the verifier, the
// file information and the self-defense image white hashes.
std::unique_ptr<Protection::Windows::Vardeno> CreateVardeno(
    Protection::ProcessInfoCollectionInterface& processes, Protection::VendorInfoCollectionInterface& vendors,
    Detection::SuspiciousProcessManagerInterface& suspicious,
    std::unique_ptr<Detection::HeuristicsEngineInterface> heuristics,
    std::shared_ptr<Protection::SignatureVerifierInterface> signatureVerifier,
    std::shared_ptr<FileInfoProviderInterface> files, std::shared_ptr<HashListHandlerInterface> selfDefenseWhiteHashes,
    std::unique_ptr<FilteringListInterface> backupWhiteList, UserAlerterInterface& alerter,
    Metrics::StatisticsCollectorInterface& statistics, Protection::TrustStatusCheckerInterface& trust);

std::unique_ptr<Protection::ProcessProtector> CreateProcessProtector(
    Protection::ProcessInfoCollectionInterface& processes, Protection::VendorInfoCollectionInterface& vendors,
    std::shared_ptr<FileInfoProviderInterface> files, Metrics::AnalyticsCollectorInterface& analytics,
    Metrics::StatisticsCollectorInterface& statistics, Protection::TrustStatusCheckerInterface& trust);

std::unique_ptr<Protection::RegistryProtector> CreateRegistryProtector(
    Protection::ProcessInfoCollectionInterface& processes, Protection::VendorInfoCollectionInterface& vendors,
    std::shared_ptr<FileInfoProviderInterface> files, Metrics::AnalyticsCollectorInterface& analytics,
    Metrics::StatisticsCollectorInterface& statistics, Protection::TrustStatusCheckerInterface& trust);

// Password protection off, no uninstallation password hash, until a self-defense document arrives.
std::unique_ptr<Protection::PasswordProtector> CreatePasswordProtector();

std::unique_ptr<Common::PosixTimeAdjustor> CreatePosixTimeAdjustor();

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
