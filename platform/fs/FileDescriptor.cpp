/*
 * Moves ownership by emptying the source before the target stores the number, so a move leaves a
 * single owner to close it.
 */
#include "platform/fs/FileDescriptor.h"

#include <unistd.h>

namespace Morvane::Platform {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        Reset(other.Release());
    }
    return *this;
}

int FileDescriptor::Release() noexcept
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::Reset(int fd) noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace Morvane::Platform
