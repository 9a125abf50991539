#pragma once

// Asks whether the maker's cloud white-list service knows a process image by the SHA-256 of
// its file.
//
//   cloudWhiteList.CheckProcess(imageHash, [](bool found) { ... });
//
// The callback is called exactly once: before CheckProcess returns (a cached verdict, or the
// list is disabled) or later on the "cloud" executor (the request's reply).

#include "common/crypto/CryptoHash.h"

#include <functional>

namespace Morvane::Dravik::Tervalis::Protocol {

class CloudWhiteListInterface {
public:
    virtual ~CloudWhiteListInterface() = default;

    // Prunes the verdict cache now and then once per cache lifetime.
    virtual void Start() = 0;
    // Ends the pruning; no later prune runs.
    virtual void Stop() = 0;
    virtual void CheckProcess(const Common::Sha256Hash& hash, std::function<void(bool)> callback) = 0;
};

}  // namespace Morvane::Dravik::Tervalis::Protocol
