#pragma once

// The part shared by every updater: its name and the version of its current document.
// GetUpdateLocation is empty; CDNUpdater gives a configuration updater its location.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "contracts/updates/UpdaterInterface.h"

namespace Morvane::Dravik::Tervalis {

class Updater : public UpdaterInterface {
public:
    explicit Updater(std::string name) : name_(std::move(name)) {}

    const std::string& GetUpdateLocation() const override
    {
        static const std::string none;
        return none;
    }
    // Any thread.
    std::uint32_t GetVersion() const override { return version_.load(); }
    std::string GetName() const override { return name_; }

protected:
    void SetVersion(std::uint32_t version) { version_.store(version); }
    const std::string& Name() const { return name_; }

private:
    const std::string name_;
    std::atomic<std::uint32_t> version_{0};
};

}  // namespace Morvane::Dravik::Tervalis
