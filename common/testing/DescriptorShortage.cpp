/*
 * Fills the descriptor table by lowering the soft limit and duplicating one descriptor until that
 * fails. The held copies are the shared state: Free closes some of them, and End closes the rest
 * and restores the limit.
 */
#include "common/testing/DescriptorShortage.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace Morvane::Testing {

namespace {

// Room above the highest descriptor in use when the shortage begins.
constexpr rlim_t kRoom = 32;

int HighestDescriptor()
{
    // Starts at 2 to cover the standard streams; the entries "." and ".." count as 0 through atoi.
    int highest = 2;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        throw std::runtime_error("DescriptorShortage: cannot list /proc/self/fd");
    }
    while (const dirent* entry = ::readdir(folder)) {
        highest = std::max(highest, std::atoi(entry->d_name));
    }
    ::closedir(folder);
    return highest;
}

}  // namespace

DescriptorShortage::DescriptorShortage(std::size_t leftFree)
{
    if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) {
        throw std::runtime_error("DescriptorShortage: getrlimit failed");
    }
    const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        throw std::runtime_error("DescriptorShortage: cannot open /dev/null");
    }
    held_.push_back(source);
    rlimit lowered = original_;
    // With 10 as the highest descriptor the limit becomes 10 + 1 + 32 = 43, but never more than
    // the original. The listing needs a descriptor itself, so it must come before the table is
    // full.
    lowered.rlim_cur = std::min<rlim_t>(original_.rlim_cur, static_cast<rlim_t>(HighestDescriptor()) + 1 + kRoom);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
        const int copy = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            break;
        }
        held_.push_back(copy);
    }
    Free(leftFree);
}

DescriptorShortage::~DescriptorShortage()
{
    End();
}

void DescriptorShortage::Free(std::size_t count)
{
    for (; count > 0 && !held_.empty(); --count) {
        ::close(held_.back());
        held_.pop_back();
    }
}

void DescriptorShortage::End()
{
    // Lets the destructor follow an explicit End without setting the limit a second time.
    if (std::exchange(ended_, true)) {
        return;
    }
    Free(held_.size());
    ::setrlimit(RLIMIT_NOFILE, &original_);
}

}  // namespace Morvane::Testing
