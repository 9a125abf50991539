#pragma once

// An owning holder of a handle together with the function that releases it.
//
//   UniqueHandle<ImpersonationToken> token(id, &EndImpersonation);
//   token.Reset();      // calls EndImpersonation(id) once; so does destruction
//
// The release function runs once, and only for a handle that is not the null value.

#include <functional>
#include <utility>

namespace Morvane::Dravik::Common::Windows {

template <class Handle>
class UniqueHandle {
public:
    using Release = std::function<void(Handle)>;

    UniqueHandle() = default;
    UniqueHandle(Handle handle, Release release) : handle_(handle), release_(std::move(release)) {}
    UniqueHandle(UniqueHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, Handle{})), release_(std::move(other.release_))
    {
    }
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other) {
            Reset();
            handle_ = std::exchange(other.handle_, Handle{});
            release_ = std::move(other.release_);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    Handle Get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != Handle{}; }

    void Reset()
    {
        if (handle_ != Handle{} && release_) {
            release_(std::exchange(handle_, Handle{}));
        }
        handle_ = Handle{};
    }

private:
    Handle handle_{};
    Release release_;
};

}  // namespace Morvane::Dravik::Common::Windows
