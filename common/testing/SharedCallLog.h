#pragma once

// One call log that several recording fakes write into, so that a test sees the order of calls
// across components, destruction included.
//
//   auto log = std::make_shared<Morvane::Testing::SharedCallLog>();
//   RecordingEtwController controller(log);      // records "EtwController::Stop", "~EtwController"
//   ...
//   EXPECT_EQ(log->Calls(), (std::vector<std::string>{"EtwController::Stop", "~EtwController"}));
//
// Any thread may record and read.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Testing {

class SharedCallLog {
public:
    void Record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Records into the log when there is one.
inline void RecordCall(const std::shared_ptr<SharedCallLog>& log, std::string call)
{
    if (log) {
        log->Record(std::move(call));
    }
}

}  // namespace Morvane::Testing
