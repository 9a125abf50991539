#pragma once

// Holders that close system handles. HandleTraits names a handle type, its invalid value and its
// closing function; UniqueHandle owns one handle, SharedHandle shares one between copies. The
// instance for file descriptors (DescriptorTraits) is the one the framework uses.

#include <memory>
#include <utility>

namespace Morvane::Kernel::UserMode {

template <typename Handle, Handle InvalidValue, void (*CloseFunction)(Handle) noexcept>
struct HandleTraits {
    using HandleType = Handle;
    static constexpr Handle kInvalid = InvalidValue;

    // The deleter: closes a valid handle.
    struct Teardown {
        void operator()(Handle handle) const noexcept
        {
            if (handle != InvalidValue) {
                CloseFunction(handle);
            }
        }
    };
};

// Owns one handle and closes it when it goes (an invalid value closes nothing).
template <typename Traits>
class UniqueHandle {
public:
    using Handle = typename Traits::HandleType;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    Handle Get() const noexcept { return handle_; }
    bool IsValid() const noexcept { return handle_ != Traits::kInvalid; }
    explicit operator bool() const noexcept { return IsValid(); }

    // Gives the handle up without closing it.
    Handle Release() noexcept { return std::exchange(handle_, Traits::kInvalid); }
    // Closes the held handle and holds the new one.
    void Reset(Handle handle = Traits::kInvalid) noexcept
    {
        typename Traits::Teardown{}(std::exchange(handle_, handle));
    }

private:
    Handle handle_ = Traits::kInvalid;
};

// A reference-counted owner of one handle; the last copy closes it.
template <typename Traits>
class SharedHandle {
public:
    using Handle = typename Traits::HandleType;

    SharedHandle() = default;
    // When the shared owner cannot be created the handle is closed at once and the allocation
    // failure propagates.
    explicit SharedHandle(Handle handle)
    {
        try {
            owner_ = std::make_shared<Owner>(handle);
        } catch (...) {
            typename Traits::Teardown{}(handle);
            throw;
        }
    }

    Handle Get() const noexcept { return owner_ ? owner_->handle : Traits::kInvalid; }
    bool IsValid() const noexcept { return Get() != Traits::kInvalid; }
    explicit operator bool() const noexcept { return IsValid(); }
    long UseCount() const noexcept { return owner_.use_count(); }
    void Reset() noexcept { owner_.reset(); }

private:
    struct Owner {
        explicit Owner(Handle h) noexcept : handle(h) {}
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() { typename Traits::Teardown{}(handle); }
        Handle handle;
    };
    std::shared_ptr<Owner> owner_;
};

// Closes a file descriptor.
void CloseDescriptor(int descriptor) noexcept;

using DescriptorTraits = HandleTraits<int, -1, &CloseDescriptor>;
using UniqueDescriptor = UniqueHandle<DescriptorTraits>;
using SharedDescriptor = SharedHandle<DescriptorTraits>;

}  // namespace Morvane::Kernel::UserMode
