#pragma once

// An owning pointer to an object of a polymorphic family that copies by cloning.
//
// It is a std::unique_ptr<T> (and converts from any std::unique_ptr<U> with U derived
// from T), with copy construction and copy assignment that deep-copy the held object
// through its Clone(); a null pointer copies as null. Records that hold family objects
// through it stay plain copyable values. Equality compares the held objects (both null,
// or both present and equal).

#include <memory>
#include <type_traits>
#include <utility>

namespace Morvane::Dravik {

template <class T>
class ClonePtr : public std::unique_ptr<T> {
public:
    using std::unique_ptr<T>::unique_ptr;

    ClonePtr() noexcept = default;
    ClonePtr(std::nullptr_t) noexcept {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ClonePtr(std::unique_ptr<U>&& object) noexcept : std::unique_ptr<T>(std::move(object))
    {
    }

    ClonePtr(const ClonePtr& other) : std::unique_ptr<T>(CloneOf(other)) {}
    ClonePtr(ClonePtr&&) noexcept = default;

    ClonePtr& operator=(const ClonePtr& other)
    {
        if (this != &other) {
            this->reset(CloneOf(other).release());
        }
        return *this;
    }
    ClonePtr& operator=(ClonePtr&&) noexcept = default;
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ClonePtr& operator=(std::unique_ptr<U>&& object) noexcept
    {
        std::unique_ptr<T>::operator=(std::move(object));
        return *this;
    }
    ClonePtr& operator=(std::nullptr_t) noexcept
    {
        this->reset();
        return *this;
    }

    friend bool operator==(const ClonePtr& left, const ClonePtr& right)
    {
        if (!left || !right) {
            return !left && !right;
        }
        return *left == *right;
    }

private:
    // Clone() returns a pointer to the family's base holding an object of the same dynamic
    // type, which is T or derived from it.
    static std::unique_ptr<T> CloneOf(const ClonePtr& other)
    {
        if (!other) {
            return nullptr;
        }
        return std::unique_ptr<T>(static_cast<T*>(other->Clone().release()));
    }
};

}  // namespace Morvane::Dravik
