#pragma once

// A base that takes copying and assignment away from the classes derived from it.

namespace Morvane::Common {

class NonCopyable {
protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

}  // namespace Morvane::Common
