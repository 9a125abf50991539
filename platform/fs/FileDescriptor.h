/*
 * Move-only owner in which a negative number means empty; moving from an object leaves -1 there.
 */
#pragma once

// An owned file descriptor, closed when the owner goes.

namespace Morvane::Platform {

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes over fd, so the caller must not close it as well.
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Reset(); }

    // Lends the number while ownership stays here.
    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    int Release() noexcept;
    void Reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

}  // namespace Morvane::Platform
