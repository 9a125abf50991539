#pragma once

// The connection to the local agent core over libcurl (ZubConnection.h).
//
//   auto connection = std::make_shared<ZubConnectionImpl>(32);   // discovers the location, or throws
//   ZubRequest request;
//   request.method = "GET";
//   request.path = "/api/agent/v1/status";
//   std::string body = connection->Request(request, "");
//
// Construction discovers the location (LocationDiscovery.h) and logs "Quenta location: <it>"
// ("inf"). Each request borrows a handle from the pool (CurlHandlePool.h), resets it, applies
// the system's transfer options (http/https only, no redirects, verification against the
// system's CA bundle, the library's time-outs: Zub::CurrentTransferTimeouts), then its own:
//
//   method  "GET", "POST", "PUT", "HEAD", "DELETE", "PATCH" as written; anything else throws
//           code 6 before any option is set
//   headers the request's lines, "User-Agent: zub-c/1.0", "X-Unit-Name: <unit>" where the unit
//           is QUENTA_CONNECT_UNIT_NAME when that variable exists (even empty) and else the
//           library's unit name; no line when it is empty
//   proxy   never for localhost, ::1 and 127.0.0.1
//   verbose QUENTA_CONNECT_VERBOSE read as a number, when it exists. libcurl's verbose output
//           shows the bearer header lines: a debugging switch only
//   peer    the library's verify-peer flag; while it is off every https transfer logs the "warn"
//           line "TLS peer verification is off for <URL>"
//
// A transfer failure throws code 3 with libcurl's text ("failed to perform request '<text>'",
// "err"); a time-out is such a failure. After Abort the requests in flight end with code 12
// "request is aborted from client's side" ("request is aborted", "inf"), whether or not their
// transfer still completed.
//
// Stand-in (Windows): NTLM with the calling account's credentials is asked for as on Windows;
// libcurl on Linux has no such credentials, so the server's challenge is not answered.

#include "agent_client/CurlHandlePool.h"
#include "agent_client/LocationDiscovery.h"
#include "agent_client/ZubConnection.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Zub {

class ZubConnectionImpl : public ZubConnection {
public:
    explicit ZubConnectionImpl(std::uint16_t poolLimit, DiscoveryOptions discovery = {});

    std::string Request(const ZubRequest& request, const std::string& baseUrl) override;
    ZubResponse Perform(const ZubRequest& request, const std::string& baseUrl) override;
    std::string GetLocation() override;
    void RefreshLocation() override;
    void Abort() override;

private:
    // CURLE_OK, or the failure with libcurl's text in `error`.
    CURLcode Transfer(CURL* easy, const std::atomic<bool>& aborted, const ZubRequest& request,
                      const std::string& baseUrl, ZubResponse& response, std::string& error);

    CurlHandlePool pool_;
    const DiscoveryOptions discovery_;
    std::mutex locationMutex_;
    std::string location_;
};

}  // namespace Zub
