#pragma once

// Recording fake of HashListHandlerInterface: answers true for the hashes the test listed and
// records every question.
//
//   FakeHashListHandler untrustedSigners;
//   untrustedSigners.Add(Common::HashFromHexString("A9993E364706816ABA3E25717850C26C9CD0D89D"));

#include <mutex>
#include <unordered_set>
#include <vector>

#include "contracts/updates/HashListHandlerInterface.h"

namespace Morvane::Dravik::Tervalis::Testing {

class FakeHashListHandler : public HashListHandlerInterface {
public:
    using Hash = Common::CryptoHash<160, Common::HeapHashStorage>;

    bool Contains(const Hash& hash) const override
    {
        std::lock_guard lock(mutex_);
        asked_.push_back(hash);
        return listed_.contains(hash);
    }

    void Add(Hash hash)
    {
        std::lock_guard lock(mutex_);
        listed_.insert(std::move(hash));
    }
    std::vector<Hash> Asked() const
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_set<Hash> listed_;
    mutable std::vector<Hash> asked_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
