/*
 * Loads every settings file at start-up and then settles which key is on record. An updater that
 * fails ends the run by exception, so later updaters are not loaded and the key record is left as
 * it was.
 */
#include "updates/RecoverConfigurationFile.h"

#include <algorithm>
#include <stdexcept>

#include "common/crypto/SettingsKey.h"
#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis {

void RecoverConfigurationFile(ConfigurationFileInterface& updater)
{
    if (!updater.LoadConfigurationFile()) {
        LOG_FATAL << "Config file resilience failed: " << updater.GetName();
        throw std::runtime_error("Failed to recover configuration file");
    }
}

void RecoverConfigurationFiles(const std::vector<ConfigurationFileInterface*>& updaters)
{
    for (auto* updater : updaters) {
        RecoverConfigurationFile(*updater);
    }
    // Asked after the loop, because loading is what sets this answer in XMLFileUpdater.
    if (std::any_of(updaters.begin(), updaters.end(),
                    [](const ConfigurationFileInterface* updater) { return updater->KeepsEarlierSettingsKey(); })) {
        LOG_WARNING << "Some settings files are still enciphered with an earlier settings key; it stays recorded";
        return;
    }
    // Failure here is logged without throwing, since every file has loaded by now.
    if (!RecordSettingsKeyInUse(SettingsKeyText())) {
        LOG_ERROR << "Failed to record the settings key of the settings files";
    }
}

}  // namespace Morvane::Dravik::Tervalis
