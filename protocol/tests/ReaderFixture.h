#pragma once

// What the reader tests share: requests made of a body or a target, and the log of the test.

#include "common/logging/Logger.h"
#include "common/testing/LogCapture.h"
#include "common/testing/ScopedMachineRoot.h"
#include "http/Request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Morvane::Testing {

inline Dravik::Http::Request RequestWithBody(std::string body, std::string target = "/")
{
    Dravik::Http::Request request;
    request.method = Dravik::Http::Method::Put;
    request.target = std::move(target);
    request.body = std::move(body);
    return request;
}

inline Dravik::Http::Request RequestTo(std::string target)
{
    Dravik::Http::Request request;
    request.method = Dravik::Http::Method::Get;
    request.target = std::move(target);
    return request;
}

class ReaderTest : public ::testing::Test {
protected:
    // The messages logged at the severity, in order.
    std::vector<std::string> Lines(int severity) const
    {
        std::vector<std::string> lines;
        for (const auto& record : log_.Records()) {
            if (record.severity == severity) {
                lines.push_back(record.message);
            }
        }
        return lines;
    }
    std::vector<std::string> Warnings() const { return Lines(Dravik::Logging::Severity::Warning); }
    std::vector<std::string> Errors() const { return Lines(Dravik::Logging::Severity::Error); }
    std::vector<std::string> Messages() const { return log_.Messages(); }
    void ClearLog() { log_.Clear(); }

    // The one error line of the JSON entry, "Error while handling HTTP request: <what>", or "".
    std::string EntryError() const
    {
        const std::string prefix = "Error while handling HTTP request: ";
        for (const auto& line : Errors()) {
            if (line.rfind(prefix, 0) == 0) {
                return line.substr(prefix.size());
            }
        }
        return {};
    }

private:
    ScopedMachineRoot root_;
    ScopedLogCapture log_;
};

}  // namespace Morvane::Testing
