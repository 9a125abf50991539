#pragma once

// The start-up side of a configuration file updater, whatever its document type: the backend
// assembly walks the updaters through it in table order.

#include <string>

namespace Morvane::Dravik::Tervalis {

class ConfigurationFileInterface {
public:
    virtual ~ConfigurationFileInterface() = default;
    // The stored file, or else the fall-back, becomes the pending document; false when neither loads.
    virtual bool LoadConfigurationFile() = 0;
    // Whether a stored file of an older layout gives its values to the fall-back (the types
    // that always or never do so ignore it).
    virtual void SetRetainOldFields(bool retain) = 0;
    virtual std::string GetName() const = 0;
    // True when the last load read the stored file with an earlier settings key and could not
    // write it again with the configured one (common/crypto/SettingsKey.h).
    virtual bool KeepsEarlierSettingsKey() const = 0;
};

}  // namespace Morvane::Dravik::Tervalis
