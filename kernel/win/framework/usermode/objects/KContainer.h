#pragma once

// A base object that holds a list of child objects, one reference on each. Destroying the
// container releases its children, the most recently linked first.

#include "kernel/win/framework/usermode/objects/KBaseObj.h"

#include <cstdint>

namespace Morvane::Kernel {

class KContainer : public KBaseObj {
public:
    explicit KContainer(std::uint32_t type);
    ~KContainer() override;

    // Links the child at the end of the list and takes one reference on it. False when the
    // child already belongs to a container or the list lock cannot be taken.
    bool Insert(KBaseObj* child);

    std::uint32_t ChildCount() const noexcept { return count_; }

private:
    friend class KBaseObj;

    // Caller holds the list lock, or owns the container exclusively.
    void Unlink(KBaseObj* child) noexcept;

    KBaseObj* head_ = nullptr;  // oldest child
    KBaseObj* tail_ = nullptr;  // most recently linked child
    std::uint32_t count_ = 0;
    KMutex* listLock_;
};

}  // namespace Morvane::Kernel
