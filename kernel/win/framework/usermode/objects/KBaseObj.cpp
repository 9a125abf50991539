/*
 * Implements reference counting and the way an object leaves its container. Where both locks are
 * needed, the container's list lock is taken before the object's own lock_, which guards owner_.
 * GetOwner pins the container with a reference, which Release and the destructor give back;
 * Release walks up the chain of owners this way in a loop.
 */
#include "kernel/win/framework/usermode/objects/KBaseObj.h"

#include "kernel/win/framework/usermode/objects/KContainer.h"

namespace Morvane::Kernel {

KBaseObj::KBaseObj(std::uint32_t type) noexcept : type_(type) {}

std::uint32_t KBaseObj::Dereference()
{
    return referenceCount_.fetch_sub(1) - 1;
}

bool KBaseObj::IsLessThan(const KBaseObj* other) const
{
    return this < other;
}

bool KBaseObj::IsGreaterThan(const KBaseObj* other) const
{
    return this > other;
}

KContainer* KBaseObj::GetOwner()
{
    if (lock_.Wait(kInfiniteWait) != kLocked) {
        return nullptr;
    }
    KContainer* owner = owner_;
    if (owner != nullptr) {
        // A failed exchange reloads count, so the test for 0 is repeated on each try; a plain
        // increment could revive a container that is being destroyed.
        std::uint32_t count = owner->referenceCount_.load();
        do {
            if (count == 0) {
                owner = nullptr;
                break;
            }
        } while (!owner->referenceCount_.compare_exchange_weak(count, count + 1));
    }
    lock_.Signal();
    return owner;
}

bool KBaseObj::IsLinkedInto(const KContainer* container) const noexcept
{
    // An only child has no neighbours, so both its links are null and just the head_ test finds
    // it.
    return owner_ == container && (next_ != nullptr || previous_ != nullptr || container->head_ == this);
}

void KBaseObj::ClearOwner()
{
    const bool locked = lock_.Wait(kInfiniteWait) == kLocked;
    owner_ = nullptr;
    if (locked) {
        lock_.Signal();
    }
}

void KBaseObj::Destroy(KBaseObj* object)
{
    if ((object->flags_ & kObjectOwnedElsewhere) == 0) {
        delete object;
    }
}

void KBaseObj::Release(KBaseObj* object, bool lockOwner)
{
    while (object != nullptr) {
        KContainer* owner = object->GetOwner();
        std::uint32_t count = 0;
        if (owner != nullptr && lockOwner) {
            KMutex* listLock = owner->listLock_;
            if (listLock == nullptr || listLock->Wait(kInfiniteWait) != kLocked) {
                object = owner;  // the object keeps its reference; the owner's is dropped
                continue;
            }
            count = object->Dereference();
            if (count == 0 && object->IsLinkedInto(owner)) {
                owner->Unlink(object);
                object->ClearOwner();
            }
            listLock->Signal();
        } else {
            // No list lock is taken on this path; with an owner present, the unlinking relies on
            // the caller for that.
            count = object->Dereference();
            if (count == 0 && owner != nullptr && object->IsLinkedInto(owner)) {
                owner->Unlink(object);
                object->ClearOwner();
            }
        }
        if (count == 0) {
            Destroy(object);
        }
        // The owner's reference taken by GetOwner is dropped in the next round, which locks the
        // list one level up.
        object = owner;
        lockOwner = true;
    }
}

KBaseObj::~KBaseObj()
{
    if (KContainer* owner = GetOwner()) {
        if (owner->listLock_ != nullptr && owner->listLock_->Wait(kInfiniteWait) == kLocked) {
            if (IsLinkedInto(owner)) {
                owner->Unlink(this);
            }
            ClearOwner();
            owner->listLock_->Signal();
        }
        Release(owner, true);
    }
    signature_ = 0;
}

}  // namespace Morvane::Kernel
