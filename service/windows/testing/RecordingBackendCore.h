#pragma once

// Test double of BackendCoreInterface: records "BackendCore::Start", "BackendCore::Stop" and
// "~BackendCore" into a shared log; startError makes Start throw it.

#include "common/testing/SharedCallLog.h"
#include "service/windows/BackendCoreInterface.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace Morvane::Dravik::Tervalis::Windows::Testing {

class RecordingBackendCore final : public BackendCoreInterface {
public:
    explicit RecordingBackendCore(std::shared_ptr<Morvane::Testing::SharedCallLog> log) : log_(std::move(log)) {}
    ~RecordingBackendCore() override { Morvane::Testing::RecordCall(log_, "~BackendCore"); }

    void Start() override
    {
        Morvane::Testing::RecordCall(log_, "BackendCore::Start");
        if (!startError.empty()) {
            throw std::runtime_error(startError);
        }
    }
    void Stop() override { Morvane::Testing::RecordCall(log_, "BackendCore::Stop"); }

    std::string startError;

private:
    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
};

}  // namespace Morvane::Dravik::Tervalis::Windows::Testing
