#pragma once

// The update channel: the ten settings updaters that the content-delivery server updates, each
// wrapped with its location (base address + folder), the signed libcurl retrieval with the
// update-signing key, and the global updater on the "updates" executor.
//
//   auto updater = CreateCdnUpdater(settings, updaters, service, updates, UpdateSigningKeyText(),
//                                   caBundle);   // throws "Failed to initialize RSASignature"
//
// Updates/Enabled is not read here: the service-wide settings' subscriber switches updates on.

#include <filesystem>
#include <memory>
#include <string>

#include "common/async/Executor.h"
#include "config/settings/Tervalis.h"
#include "updates/CdnUpdaters.h"
#include "updates/ConfigurationUpdaters.h"
#include "updates/GlobalUpdater.h"
#include "updates/retrieval/CURLUpdatesRetriever.h"

namespace Morvane::Dravik::Tervalis::Backend::Windows {

inline constexpr const char* UpdateDigestName = "SHA256";
inline constexpr const char* UpdateSignatureSuffix = "signed";

// The ten CDN updaters over the record's updaters, in the global updater's order, at
// Updates/BaseURL with a "/" appended unless it is empty or ends in one.
CdnUpdaters CreateCdnComponents(const Cfg::Tervalis& settings, const ConfigurationUpdaters& updaters);

// The global updater, at Updates/IntervalMinutes. The record's updaters must outlive it; the
// caller destroys it on the updates executor's thread (or after that executor stopped). The CA
// bundle is a native path.
std::unique_ptr<GlobalUpdater> CreateCdnUpdater(const Cfg::Tervalis& settings, const ConfigurationUpdaters& updaters,
                                                Async::Executor& serviceExecutor, Async::Executor& updatesExecutor,
                                                const std::string& signingKeyPem, std::filesystem::path caBundle,
                                                Updates::TransferLimits limits = {});

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
