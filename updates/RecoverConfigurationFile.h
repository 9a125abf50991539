#pragma once

// The start-up check of one configuration updater: its file or its fall-back must load.
//
//   RecoverConfigurationFile(fileProtectionUpdater);   // throws when neither loads
//
// A failure logs "Config file resilience failed: <name>" at critical and throws
// std::runtime_error("Failed to recover configuration file"); the backend build ends with it.

#include "updates/ConfigurationFileInterface.h"

namespace Morvane::Dravik::Tervalis {

void RecoverConfigurationFile(ConfigurationFileInterface& updater);

}  // namespace Morvane::Dravik::Tervalis
