#pragma once

// An updater of the backend core's list whose commit holds the settings' publication lock, as
// every other publication does (ConfigurationUpdaters::publication). The core commits its list
// at start while the management interface already takes requests, and a subscriber that
// publishes from its Update (the telemetry switch follows a changed location at once) takes the
// publication lock inside the commit; a request that holds that lock and publishes through the
// same updater would otherwise wait for the commit while the commit waits for it.
//
//   list.push_back(std::make_unique<PublishingUpdater>(std::move(updaters.tervalis), *updaters.publication));

#include "contracts/updates/UpdaterInterface.h"

#include <memory>
#include <mutex>

namespace Morvane::Dravik::Tervalis::Backend::Windows {

class PublishingUpdater final : public UpdaterInterface {
public:
    // The lock must outlive this object.
    PublishingUpdater(std::unique_ptr<UpdaterInterface> inner, std::recursive_mutex& publication);

    const std::string& GetUpdateLocation() const override;
    std::uint32_t GetVersion() const override;
    std::string GetName() const override;
    bool ValidateUpdate(std::string update) override;
    bool AcceptUpdate(std::string update) override;
    void CommitUpdate() override;

private:
    std::unique_ptr<UpdaterInterface> inner_;
    std::recursive_mutex& publication_;
};

}  // namespace Morvane::Dravik::Tervalis::Backend::Windows
