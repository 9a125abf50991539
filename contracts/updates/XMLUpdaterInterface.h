#pragma once

// The holder of one settings or list document: readers take the current document, the
// management handler replaces it, and the global updater updates it.
//
//   std::shared_ptr<Cfg::Tervalis> settings = updater.GetConfiguration();   // empty before the first commit
//   auto changed = std::make_shared<Cfg::Tervalis>(*settings);
//   changed->Enabled = false;
//   updater.SetConfiguration(changed);   // every subscriber's Update runs before this returns
//
// A published document is never changed; a change builds a new one.

#include <memory>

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
};

}  // namespace Morvane::Dravik::Tervalis
