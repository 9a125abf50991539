#pragma once

// What the recording fakes of this folder share: the calls they received, in order, each as one
// line of text ("FindProcessInfo 7", "Update"). Any thread may record and read.

#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

class CallLog {
public:
    void Record(std::string call) const
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void ClearCalls()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
