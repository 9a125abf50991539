#pragma once

// One component that the global updater keeps up to date from the content-delivery server.
//
//   if (updater.ValidateUpdate(text) && updater.AcceptUpdate(text)) updater.CommitUpdate();
//
// Every update text of a run is validated first; only when all of them validate are they
// accepted and committed, one updater after another. Implementations say from which threads
// they may be called.

#include <cstdint>
#include <string>

namespace Morvane::Dravik::Tervalis {

class UpdaterInterface {
public:
    virtual ~UpdaterInterface() = default;
    // The location of the component's updates on the server (empty: none of its own).
    virtual const std::string& GetUpdateLocation() const = 0;
    // The Version of the current document; 0 until the first commit.
    virtual std::uint32_t GetVersion() const = 0;
    // The component name, as the update index names it.
    virtual std::string GetName() const = 0;
    // True when the text is a well-formed update of this component; changes nothing.
    virtual bool ValidateUpdate(std::string update) = 0;
    // Makes the document that the update yields the pending one; false leaves pending alone.
    virtual bool AcceptUpdate(std::string update) = 0;
    // Publishes the pending document (a warning and nothing else when there is none).
    virtual void CommitUpdate() = 0;
};

}  // namespace Morvane::Dravik::Tervalis
