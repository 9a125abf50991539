#include "updates/RecoverConfigurationFile.h"

#include <stdexcept>

#include "common/logging/Logger.h"

namespace Morvane::Dravik::Tervalis {

void RecoverConfigurationFile(ConfigurationFileInterface& updater)
{
    if (!updater.LoadConfigurationFile()) {
        LOG_FATAL << "Config file resilience failed: " << updater.GetName();
        throw std::runtime_error("Failed to recover configuration file");
    }
}

}  // namespace Morvane::Dravik::Tervalis
