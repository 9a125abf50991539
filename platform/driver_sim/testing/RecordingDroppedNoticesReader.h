#pragma once

// The recording fake of DroppedNoticesReaderInterface: answers what the test set, and records
// the session ids it was asked about.
//
//   auto reader = std::make_shared<RecordingDroppedNoticesReader>();
//   reader->answer = DroppedNotices{5206, {{4242, "Z:\\usr\\bin\\python3", "noise", 5206}}, {}, 0};
//   ... reader->asked == {"1D2C3B4A-0005-00A6-0007-08090A0B0C0D"}

#include "platform/driver_sim/DroppedNoticesReaderInterface.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Platform::DriverSim::Testing {

class RecordingDroppedNoticesReader final : public DroppedNoticesReaderInterface {
public:
    std::optional<DroppedNotices> Read(const std::string& sessionId) override
    {
        std::lock_guard lock(mutex);
        asked.push_back(sessionId);
        if (!answers.empty()) {
            auto next = std::move(answers.front());
            answers.pop_front();
            return next;
        }
        return answer;
    }

    std::mutex mutex;
    // Answered first, one a question; then `answer` to every question.
    std::deque<std::optional<DroppedNotices>> answers;
    std::optional<DroppedNotices> answer;
    std::vector<std::string> asked;
};

}  // namespace Morvane::Platform::DriverSim::Testing
