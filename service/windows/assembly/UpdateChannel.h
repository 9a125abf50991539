#pragma once

// The update channel: the ten settings updaters that the content-delivery server updates, each
// wrapped with its location (base address + folder), the signed libcurl retrieval with the
// update-signing key, and the global updater on the "updates" executor.
//
//   auto channel = CreateUpdateChannel(settings, updaters, service, updates, ReadUpdateSigningKey(),
//                                      caBundle);
//
// A signing key the setting refuses (UpdateSigningKey.h) gives a channel that refuses every
// update: it retrieves and applies nothing, and says why in one error line each time updates are
// switched on ("Updates are refused: the registry value \"UpdateSigningKey\" of ... is empty").
// With updates switched off the key is not needed: one warning at the start says what would
// happen. So a bad key never stops the service or its protection.
//
// Updates/Enabled is not read here: the service-wide settings' subscriber switches updates on.

#include <filesystem>
#include <memory>
#include <string>

#include "common/async/Executor.h"
#include "config/settings/Tervalis.h"
#include "service/windows/assembly/UpdateSigningKey.h"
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

// The global updater, at Updates/IntervalMinutes (5 s at least). Throws "Failed to initialize
// RSASignature" when the key text holds no public key. The record's updaters must outlive it; the
// caller destroys it on the updates executor's thread (or after that executor stopped). The CA
// bundle is a native path.
std::unique_ptr<GlobalUpdater> CreateCdnUpdater(const Cfg::Tervalis& settings, const ConfigurationUpdaters& updaters,
                                                Async::Executor& serviceExecutor, Async::Executor& updatesExecutor,
                                                const std::string& signingKeyPem, std::filesystem::path caBundle,
                                                Updates::TransferLimits limits = {});

// The global updater over the key, or, when the setting refused the key (or it fails to load),
// the channel that refuses every update.
std::unique_ptr<GlobalUpdaterInterface> CreateUpdateChannel(const Cfg::Tervalis& settings,
                                                            const ConfigurationUpdaters& updaters,
                                                            Async::Executor& serviceExecutor,
                                                            Async::Executor& updatesExecutor,
                                                            const UpdateSigningKeySetting& key,
                                                            std::filesystem::path caBundle);

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
