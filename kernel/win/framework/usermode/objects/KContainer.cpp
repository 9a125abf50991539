/*
 * Keeps a doubly linked list of children, each held by one reference, under a list lock. Insert
 * takes that reference; the destructor empties the list from the tail and gives the references
 * back.
 */
#include "kernel/win/framework/usermode/objects/KContainer.h"

#include <new>

namespace Morvane::Kernel {

// If the mutex cannot be allocated, listLock_ is null: Insert refuses children and the destructor
// skips its loop.
KContainer::KContainer(std::uint32_t type) : KBaseObj(type), listLock_(new (std::nothrow) KMutex) {}

KContainer::~KContainer()
{
    while (listLock_ != nullptr && listLock_->Wait(kInfiniteWait) == kLocked) {
        KBaseObj* child = tail_;
        if (child == nullptr) {
            listLock_->Signal();
            break;
        }
        Unlink(child);
        child->ClearOwner();
        // Released before the child is destroyed, so the child's destructor runs without this list
        // lock.
        listLock_->Signal();
        if (child->Dereference() == 0) {
            Destroy(child);
        }
    }
    delete listLock_;
    listLock_ = nullptr;
}

bool KContainer::Insert(KBaseObj* child)
{
    if (child == nullptr || listLock_ == nullptr || listLock_->Wait(kInfiniteWait) != kLocked) {
        return false;
    }
    bool inserted = false;
    if (child->lock_.Wait(kInfiniteWait) == kLocked) {
        if (child->owner_ == nullptr) {
            child->owner_ = this;
            child->previous_ = tail_;
            child->next_ = nullptr;
            (tail_ != nullptr ? tail_->next_ : head_) = child;
            tail_ = child;
            ++count_;
            child->referenceCount_.fetch_add(1);
            inserted = true;
        }
        child->lock_.Signal();
    }
    listLock_->Signal();
    return inserted;
}

// Requires a linked child; owner_ and the reference count are left to the caller.
void KContainer::Unlink(KBaseObj* child) noexcept
{
    (child->previous_ != nullptr ? child->previous_->next_ : head_) = child->next_;
    (child->next_ != nullptr ? child->next_->previous_ : tail_) = child->previous_;
    child->next_ = nullptr;
    child->previous_ = nullptr;
    --count_;
}

}  // namespace Morvane::Kernel
