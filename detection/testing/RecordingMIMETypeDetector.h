#pragma once

// Test double of MIMETypeDetectorInterface: answers the type the test gave for a buffer (or
// `otherwise`) and records every buffer asked about, by size.
//
//   auto detector = std::make_unique<Detection::Testing::RecordingMIMETypeDetector>();
//   detector->types["%PDF"] = "application/pdf";
//   detector->otherwise = "application/octet-stream";
//   ... the code under test ...
//   EXPECT_EQ(probe.Calls(), (std::vector<std::string>{"DetectMIMEType 4", "DetectMIMEType 400"}));
//
// Set the answers before the code under test runs; any thread may call.

#include "detection/MIMETypeDetectorInterface.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection::Testing {

class RecordingMIMETypeDetector final : public MIMETypeDetectorInterface {
public:
    std::string DetectMIMEType(const std::string& data) override
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("DetectMIMEType " + std::to_string(data.size()));
        const auto found = types.find(data);
        return found != types.end() ? found->second : otherwise;
    }

    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::map<std::string, std::string> types;
    std::string otherwise;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection::Testing
