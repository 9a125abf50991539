#pragma once

// Test double of EtwControllerInterface: answers Start with startResult and records its calls
// and its destruction ("EtwController::Start", "EtwController::Stop", "~EtwController") into an
// optional shared log.

#include "common/testing/SharedCallLog.h"
#include "cryptomining/providers/windows/EtwControllerInterface.h"

#include <atomic>
#include <memory>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows::Testing {

class RecordingEtwController final : public EtwControllerInterface {
public:
    explicit RecordingEtwController(std::shared_ptr<Morvane::Testing::SharedCallLog> log = nullptr)
        : log_(std::move(log))
    {
    }
    ~RecordingEtwController() override { Morvane::Testing::RecordCall(log_, "~EtwController"); }

    bool Start() override
    {
        Morvane::Testing::RecordCall(log_, "EtwController::Start");
        return startResult.load();
    }
    void Stop() override { Morvane::Testing::RecordCall(log_, "EtwController::Stop"); }

    std::atomic<bool> startResult{true};

private:
    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows::Testing
