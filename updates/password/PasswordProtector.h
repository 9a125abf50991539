#pragma once

// Follows the PasswordProtection element of the self-defense settings and answers the
// uninstallation password questions (PasswordProtectorInterface.h).
//
//   auto protector = std::make_shared<PasswordProtector>();
//   selfDefenseSubscribers.push_back(protector);          // Update(previous, current) on publication
//   protector->ValidateUninstallationPassword(sentHash);  // false, with a warning, while disabled
//
// A document without PasswordProtection switches protection off and forgets the hash (a removed
// password must not stay valid); one with the element but without UninstallationPasswordHash
// keeps the hash already stored.
// The comparison takes the same time whatever the texts hold: both are digested and the digests
// compared in constant time, so neither the stored hash's content nor its length shows.
// Threads: any; queries share a reader/writer lock that Update takes exclusively.
// Any local client can ask for a check: each of the two warnings is written at most once a
// minute, with the count of those left out (RateLimitedLine.h).

#include "contracts/updates/password/PasswordProtectorInterface.h"

#include "common/logging/RateLimitedLine.h"
#include "config/settings/SelfDefense.h"
#include "contracts/updates/UpdatableInterface.h"

#include <memory>
#include <shared_mutex>

namespace Morvane::Dravik::Tervalis::Protection {

class PasswordProtector final : public PasswordProtectorInterface, public UpdatableInterface<Cfg::SelfDefense> {
public:
    PasswordProtector();

    bool IsPasswordProtectionEnabled() override;
    std::optional<std::string> GetPasswordHash() override;
    bool ValidateUninstallationPassword(const std::string& hash) override;

    void Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current) override;

private:
    bool enabled_ = false;
    std::optional<std::string> hash_;
    std::shared_ptr<const Cfg::SelfDefense> settings_;
    std::shared_mutex mutex_;
    Logging::RateLimitedLine disabledLines_;
    Logging::RateLimitedLine missingHashLines_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
