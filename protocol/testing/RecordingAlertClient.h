/*
 * Turns calls into lines of text in a log that a test can share among several doubles, so that one
 * sequence shows the order of calls across objects. Nothing is scheduled or cancelled.
 */
#pragma once

// Test double of AlertClientInterface: records "AlertClient::ScheduleResend",
// "AlertClient::CancelResend", "AlertClient::SetAuthenticationRequired(true|false)" and
// "~AlertClient" into a shared log. Any thread may call it.

#include "common/testing/SharedCallLog.h"
#include "protocol/alerts/AlertClientInterface.h"

#include <memory>
#include <string>

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingAlertClient : public Http::AlertClientInterface {
public:
    explicit RecordingAlertClient(std::shared_ptr<Morvane::Testing::SharedCallLog> log) : log_(std::move(log)) {}
    // Destruction is logged too, so a test can check when the client went relative to other calls.
    ~RecordingAlertClient() override { Morvane::Testing::RecordCall(log_, "~AlertClient"); }

    void ScheduleResend() override { Morvane::Testing::RecordCall(log_, "AlertClient::ScheduleResend"); }
    void CancelResend() override { Morvane::Testing::RecordCall(log_, "AlertClient::CancelResend"); }
    void SetAuthenticationRequired(bool required) override
    {
        Morvane::Testing::RecordCall(log_, std::string("AlertClient::SetAuthenticationRequired(") +
                                               (required ? "true" : "false") + ")");
    }

private:
    // Shared ownership lets the log outlive this object, so the destructor's line can still be
    // read.
    std::shared_ptr<Morvane::Testing::SharedCallLog> log_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
