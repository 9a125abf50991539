#pragma once

// Test helper: the process's descriptors used up while the object lives, so that every open,
// pidfd_open, socket and accept of every thread of the process fails with EMFILE, save for the
// few left free; the descriptors and the soft limit are given back when it ends.
//
//   DescriptorShortage shortage;   // no descriptor free
//   ... the code under test opens a process: EMFILE ...
//   shortage.Free(3);              // three free
//   shortage.End();                // all given back (as when the object goes)
//
// The soft limit (RLIMIT_NOFILE) is lowered to a little above the highest descriptor in use, so
// that however high the limit is, the table fills with few descriptors. Threads that open or
// close descriptors meanwhile change how many are free.

#include <sys/resource.h>

#include <cstddef>
#include <vector>

namespace Morvane::Testing {

class DescriptorShortage {
public:
    explicit DescriptorShortage(std::size_t leftFree = 0);
    ~DescriptorShortage();
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

    // Closes `count` more of the descriptors it holds (as many as it holds at most).
    void Free(std::size_t count);
    // Closes all it holds and puts the soft limit back.
    void End();

private:
    rlimit original_{};
    std::vector<int> held_;
    bool ended_ = false;
};

}  // namespace Morvane::Testing
