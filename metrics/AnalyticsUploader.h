#pragma once

// The upload step of the analytics collector: posts the whole analytics database as one compact
// JSON array and clears it once the receiver accepted it (a 2xx answer).
//
//   AnalyticsUploader uploader("https://analytics.example/collect", {caBundle});
//   uploader.Send(database);   // on the "analytics" executor; the transfer is synchronous
//
// A failed transfer or another status leaves the database as it is; the next upload sends it
// again with whatever was stored in between. The receiver's certificate and host name are
// verified against the CA bundle, SNI is sent, and both time-outs bound the transfer.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "metrics/JsonDatabaseInterface.h"

namespace Morvane::Dravik::Tervalis::Metrics {

struct AnalyticsTransport {
    std::filesystem::path caBundle;  // absolute
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds transferTimeout{60'000};
};

class AnalyticsUploader {
public:
    AnalyticsUploader(std::string url, AnalyticsTransport transport);
    ~AnalyticsUploader();
    AnalyticsUploader(const AnalyticsUploader&) = delete;
    AnalyticsUploader& operator=(const AnalyticsUploader&) = delete;

    void Send(JsonDatabaseInterface& database);

private:
    struct Curl;
    std::unique_ptr<Curl> curl_;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics
