#pragma once

// The reference-counted base object of the kernel-style object model. An object may belong to a
// container (KContainer), which holds one reference on it. Objects live on the heap: when the
// last reference goes through Release they destroy themselves, unless their flags say that
// someone else owns them.

#include "kernel/win/framework/usermode/objects/KMutex.h"

#include <atomic>
#include <cstdint>

namespace Morvane::Kernel {

class KContainer;

// "KOBJ" read as a little-endian word: the signature of a live object.
inline constexpr std::uint32_t kObjectSignature = 0x4A424F4B;
// Flag: the object is not deleted when its reference count reaches 0 (it is owned elsewhere).
inline constexpr std::uint32_t kObjectOwnedElsewhere = 2;

class KBaseObj {
public:
    KBaseObj(const KBaseObj&) = delete;
    KBaseObj& operator=(const KBaseObj&) = delete;

    // Atomically drops one reference; the new count.
    virtual std::uint32_t Dereference();
    // Order by address.
    virtual bool IsLessThan(const KBaseObj* other) const;
    virtual bool IsGreaterThan(const KBaseObj* other) const;
    // Leaves the owning container (if still in it) and releases the reference on it.
    virtual ~KBaseObj();

    // The owning container with one reference taken on it, or null (also when the container's
    // count has already reached 0: it is never revived).
    KContainer* GetOwner();

    // Drops one reference of the object. When the count reaches 0 the object leaves its
    // container's list and, unless owned elsewhere, is destroyed. Then the reference that was
    // taken on the owner is dropped the same way, up the chain of owners. With lockOwner the
    // owner's list lock is held around the drop.
    static void Release(KBaseObj* object, bool lockOwner);

    std::uint32_t ReferenceCount() const noexcept { return referenceCount_.load(); }
    std::uint32_t Signature() const noexcept { return signature_; }
    std::uint32_t Type() const noexcept { return type_; }
    std::uint32_t Flags() const noexcept { return flags_; }
    void SetFlags(std::uint32_t flags) noexcept { flags_ = flags; }

protected:
    explicit KBaseObj(std::uint32_t type) noexcept;

private:
    friend class KContainer;

    bool IsLinkedInto(const KContainer* container) const noexcept;
    void ClearOwner();
    static void Destroy(KBaseObj* object);

    // Links this object into its owner's child list.
    KBaseObj* next_ = nullptr;
    KBaseObj* previous_ = nullptr;
    KContainer* owner_ = nullptr;
    std::atomic<std::uint32_t> referenceCount_{1};
    std::uint32_t signature_ = kObjectSignature;
    std::uint32_t type_;
    std::uint32_t flags_ = 0;
    KMutex lock_;  // guards owner_
};

}  // namespace Morvane::Kernel
