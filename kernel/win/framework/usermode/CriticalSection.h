#pragma once

// A recursive lock and its scope guard: one thread may enter the same section again.

#include <mutex>

namespace Morvane::Kernel::UserMode {

class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Enters the section on construction and leaves it on destruction; a null section is not touched.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection* section) : section_(section)
    {
        if (section_ != nullptr) {
            section_->Enter();
        }
    }
    explicit CriticalSectionLock(CriticalSection& section) : CriticalSectionLock(&section) {}
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;
    ~CriticalSectionLock()
    {
        if (section_ != nullptr) {
            section_->Leave();
        }
    }

private:
    CriticalSection* section_;
};

}  // namespace Morvane::Kernel::UserMode
