#pragma once

// Answers whether a SHA-1 value is listed in one hash list document, the one it was last given
// as a subscriber of that list's updater.
//
//   auto untrustedSigners = std::make_shared<HashListHandler>();
//   untrustedSignersUpdater.SetChangeCallback([=](auto previous, auto current) { untrustedSigners->Update(previous, current); });
//   if (untrustedSigners->Contains(thumbprint)) { ... }
//
// A listed Hash text matches whatever its letter case (the schema accepts either). Threads: any;
// Contains shares a reader/writer lock that Update takes exclusively for one pointer exchange.

#include <memory>
#include <shared_mutex>

#include "config/types/FilteringList.h"
#include "contracts/updates/HashListHandlerInterface.h"
#include "contracts/updates/UpdatableInterface.h"

namespace Morvane::Dravik::Tervalis {

class HashListHandler final : public HashListHandlerInterface, public UpdatableInterface<Cfg::HashFilteringList> {
public:
    bool Contains(const Common::CryptoHash<160, Common::HeapHashStorage>& hash) const override;
    void Update(std::shared_ptr<Cfg::HashFilteringList> previous, std::shared_ptr<Cfg::HashFilteringList> current) override;

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const Cfg::HashFilteringList> list_;
};

}  // namespace Morvane::Dravik::Tervalis
