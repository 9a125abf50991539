#pragma once

// A configuration updater as the global updater sees it: with its location on the
// content-delivery server (base address and the component's folder). Everything but the
// location goes to the inner updater, which must outlive this object.
//
//   CDNUpdater cdn(selfDefenseUpdater, "https://updates.example/self_defense/");

#include <string>

#include "contracts/updates/UpdaterInterface.h"

namespace Morvane::Dravik::Tervalis {

class CDNUpdater final : public UpdaterInterface {
public:
    CDNUpdater(UpdaterInterface& inner, std::string location);

    const std::string& GetUpdateLocation() const override;
    std::uint32_t GetVersion() const override;
    std::string GetName() const override;
    bool ValidateUpdate(std::string update) override;
    bool AcceptUpdate(std::string update) override;
    void CommitUpdate() override;

private:
    UpdaterInterface& inner_;
    const std::string location_;
};

}  // namespace Morvane::Dravik::Tervalis
