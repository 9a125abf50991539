#pragma once

// One call log that several recording fakes write into, so that a test sees the order of calls
// across components, destruction included.
//
//   auto log = std::make_shared<Morvane::Testing::SharedCallLog>();
//   RecordingEtwController controller(log);      // records "EtwController::Stop", "~EtwController"
//   ...
//   EXPECT_EQ(log->Calls(), (std::vector<std::string>{"EtwController::Stop", "~EtwController"}));
//
// Each call keeps the thread that recorded it. Any thread may record and read.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Morvane::Testing {

class SharedCallLog {
public:
    void Record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        threads_.push_back(std::this_thread::get_id());
    }
    // The thread that recorded the first such call; a default id when none did.
    std::thread::id ThreadOf(const std::string& call) const
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < calls_.size(); ++i) {
            if (calls_[i] == call) {
                return threads_[i];
            }
        }
        return {};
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
        threads_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::thread::id> threads_;
};

// Records into the log when there is one.
inline void RecordCall(const std::shared_ptr<SharedCallLog>& log, std::string call)
{
    if (log) {
        log->Record(std::move(call));
    }
}

}  // namespace Morvane::Testing
