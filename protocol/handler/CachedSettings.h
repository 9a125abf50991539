#pragma once

// The settings values that the request handler answers from without asking the updaters: the
// current service-wide document, its recovered-files folder, and the flags of the file
// protection, self-defense, machine-learning and cryptominer-rules documents. Every flag is
// false and the folder empty until its document arrives.
//
//   cache.Update(settings);                                  // exclusive lock
//   auto state = cache.Read([](const CachedSettings::State& s) { return s.autoFileRestore; });
//
// Any thread. One reader/writer lock guards everything: Update takes it exclusively, Read and
// the getters take it shared. The function given to Read runs under the shared lock: it may ask
// other components, but never publish a settings document.

#include "config/settings/FileProtection.h"
#include "config/settings/MLAnalysis.h"
#include "config/settings/SelfDefense.h"
#include "config/settings/Tervalis.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace Morvane::Dravik::Tervalis::Protocol {

class CachedSettings {
public:
    struct State {
        std::shared_ptr<const Cfg::Tervalis> service;  // null until the first one
        std::wstring recoveredFilesFolder;             // empty when the setting is absent
        bool autoFileRestore = false;
        bool fileProtectionAutoTerminate = false;
        bool fileProtectionWaitForUserAction = false;
        bool backupAlertEnabled = false;
        bool backupProtectionEnabled = false;
        bool backupProtectionWhitelistEnabled = false;
        bool mbrProtectionEnabled = false;
        bool mlCollectTelemetry = false;
        bool cryptominerAutoTerminate = false;
        bool cryptominerWaitForUserAction = false;
    };

    void Update(const std::shared_ptr<Cfg::Tervalis>& current);
    void Update(const std::shared_ptr<Protection::Cfg::FileProtection>& current);
    void Update(const std::shared_ptr<Protection::Cfg::SelfDefense>& current);
    void Update(const std::shared_ptr<ML::Cfg::MLAnalysis>& current);
    void Update(const std::shared_ptr<CryptominingProtection::Rules::Cfg::CryptominerRules>& current);

    template <class Function>
    auto Read(Function&& function) const
    {
        std::shared_lock lock(mutex_);
        return function(static_cast<const State&>(state_));
    }

    std::shared_ptr<const Cfg::Tervalis> ServiceSettings() const;
    std::wstring RecoveredFilesFolder() const;

private:
    mutable std::shared_mutex mutex_;
    State state_;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
