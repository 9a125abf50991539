#pragma once

// The start-up check of the configuration updaters: each one's file or its fall-back must load.
//
//   RecoverConfigurationFile(fileProtectionUpdater);      // throws when neither loads
//   RecoverConfigurationFiles(updaters.InTableOrder());   // every one, then the key record
//
// A failure logs "Config file resilience failed: <name>" at critical and throws
// std::runtime_error("Failed to recover configuration file"); the backend build ends with it.

#include <vector>

#include "updates/ConfigurationFileInterface.h"

namespace Morvane::Dravik::Tervalis {

void RecoverConfigurationFile(ConfigurationFileInterface& updater);

// Recovers every updater in the order given. Then, unless one of them kept its stored file
// with an earlier settings key, the configured key is recorded as the one every stored file is
// written with (common/crypto/SettingsKey.h), so that the next start reads them after the
// setting changes again. Give every updater of the data folder: a file left out keeps a key
// that is no longer recorded.
void RecoverConfigurationFiles(const std::vector<ConfigurationFileInterface*>& updaters);

}  // namespace Morvane::Dravik::Tervalis
