#pragma once

// Test double of AlertClientInterface: records "AlertClient::ScheduleResend",
// "AlertClient::CancelResend" and "~AlertClient" into a shared log. Any thread may call it.

#include "common/testing/SharedCallLog.h"
#include "protocol/alerts/AlertClientInterface.h"

#include <memory>

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingAlertClient final : public Http::AlertClientInterface {
public:
    explicit RecordingAlertClient(std::shared_ptr<Morvane::Testing::SharedCallLog> log) : log_(std::move(log)) {}
    ~RecordingAlertClient() override { Morvane::Testing::RecordCall(log_, "~AlertClient"); }

    void ScheduleResend() override { Morvane::Testing::RecordCall(log_, "AlertClient::ScheduleResend"); }
    void CancelResend() override { Morvane::Testing::RecordCall(log_, "AlertClient::CancelResend"); }

private:
    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
