#pragma once

// The holder of one settings or list document: readers take the current document, the
// management handler replaces it, and the global updater updates it.
//
//   std::shared_ptr<Cfg::Tervalis> settings = updater.GetConfiguration();   // empty before the first commit
//   auto changed = std::make_shared<Cfg::Tervalis>(*settings);
//   changed->Enabled = false;
//   updater.SetConfiguration(changed);   // every subscriber's Update runs before this returns
//
// A published document is never changed; a change builds a new one. A change that must not
// go live unless it is kept saves first and publishes only then:
//
//   if (!updater.SetConfigurationIfSaved(changed)) { ... nothing changed: file, document, subscribers ... }

#include <memory>
#include <utility>

#include "contracts/updates/StagedConfiguration.h"
#include "contracts/updates/Updater.h"

namespace Morvane::Dravik::Tervalis {

template <class T>
class XMLUpdaterInterface : public Updater {
public:
    using Updater::Updater;

    virtual std::shared_ptr<T> GetConfiguration() const = 0;
    // Publishes the document. File updaters also save it; they report whether the save
    // succeeded (the document is published either way). Other updaters return true.
    virtual bool SetConfiguration(std::shared_ptr<T> configuration) = 0;
    // Saves the document without putting it in place or publishing it (StagedConfiguration.h);
    // null, with nothing changed, when it cannot be saved. Updaters without a file save nothing.
    virtual std::unique_ptr<StagedConfiguration> StageConfiguration(std::shared_ptr<T> configuration) = 0;

    // Saves, then publishes only what was saved; false with nothing changed otherwise.
    bool SetConfigurationIfSaved(std::shared_ptr<T> configuration)
    {
        const std::unique_ptr<StagedConfiguration> staged = StageConfiguration(std::move(configuration));
        return staged && staged->Commit();
    }
};

}  // namespace Morvane::Dravik::Tervalis
