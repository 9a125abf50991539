#pragma once

// The libcurl client: posts the request's body as JSON to a complete URL and hands the answer
// to the callback. Transfers run one after another on the executor given, each blocking its
// thread for up to the transfer's time-out.
//
//   CurlClient client(cloudExecutor, dataFolder / "certificate.pem");
//   Request query{Method::Post, {}, {}, R"({"hashes": []})", 5000};
//   client.SendSecure("https://cloud.example/v1/query", 443, query, callback, false);
//
// Only SendSecure sends: its host argument is the whole URL; the port, method, target, headers
// and the verify-peer flag are not used (the peer and host name are always verified against
// the CA bundle). The response carries the server's status (0 for one outside the Status set)
// and body; a transfer that fails gives status 400 with whatever body arrived, and the line
// "Could't send http request. Error: " with libcurl's text. The error code is always
// errc::not_supported. Send makes no transfer and drops its callback.
//
// Every transfer: http and https only, no redirects, a connect time-out of 10 s and the
// request's timeout (0: 60 s) as transfer time-out (http/CurlTransferOptions.h).
// The program initialises libcurl (curl_global_init) before making the client.

#include "common/async/ExecutorInterface.h"
#include "http/ClientInterface.h"

#include <filesystem>
#include <memory>

namespace Morvane::Dravik::Tervalis::Http {

class CurlClient final : public Dravik::Http::ClientInterface {
public:
    CurlClient(Async::ExecutorInterface& executor, std::filesystem::path caBundle);
    ~CurlClient() override;
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    void Send(const std::string& host, std::uint16_t port, const Dravik::Http::Request& request,
              Dravik::Http::ResponseCallback callback) override;
    void SendSecure(const std::string& host, std::uint16_t port, const Dravik::Http::Request& request,
                    Dravik::Http::ResponseCallback callback, bool verifyPeer) override;

private:
    struct Handle;

    Async::ExecutorInterface& executor_;
    // The easy handle and its header list, shared with the queued transfers: a transfer still
    // queued when the client goes finds its handle.
    std::shared_ptr<Handle> handle_;
};

}  // namespace Morvane::Dravik::Tervalis::Http
