#pragma once

// Test helper: an HTTP or HTTPS server on 127.0.0.1 and a free port, on a thread of its own,
// that records every request and answers from a script.
//
//   TestServer server;                                    // plain HTTP
//   TestServer secure(ca.Localhost());                    // HTTPS with that certificate
//   server.Script({ScriptedAnswer::Respond(500, "boom"), ScriptedAnswer::Silence()});
//   ... a client sends to 127.0.0.1:server.Port() ...
//   server.WaitForRequests(1);
//   server.Requests()[0].target
//
// Answers are taken in order, one per request; when the script is used up, every further
// request gets 200 with the body "ok". A path may have answers of its own (ScriptPath, taken
// first, then RespondPath's or AnswerPath's lasting one); the path is the target without its
// query. Connections are served one at a time, each kept open for further requests while the
// client asks for it (unless CloseAfterEachAnswer).
//
//   server.ScriptPath("/api/x", {ScriptedAnswer::Respond(503, ""), ScriptedAnswer::Drop()});
//   server.AnswerPath("/api/x", ScriptedAnswer::Respond(200, "{}").After(std::chrono::seconds(2)));

#include "http/testing/TestCertificateAuthority.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Testing {

struct ScriptedAnswer {
    enum class Kind {
        Respond,             // the response, then the next request on the connection
        Silence,             // no answer: the connection stays open until the client closes it
        RespondAndDrop,      // the response, then the TCP connection closes (no TLS close-notify)
        Drop,                // no answer: the connection closes at once
    };

    Kind kind = Kind::Respond;
    unsigned status = 200;
    // Sent in this order; a name may repeat.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Waited before the answer; the wait ends early (and the connection with it) when the
    // client closes the connection or the server stops.
    std::chrono::milliseconds delay{0};

    ScriptedAnswer After(std::chrono::milliseconds wait) const;

    static ScriptedAnswer Respond(unsigned status, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers = {});
    static ScriptedAnswer Silence();
    static ScriptedAnswer RespondAndDrop(unsigned status, std::string body);
    static ScriptedAnswer Drop();
};

struct RecordedRequest {
    std::string method;
    std::string target;
    // In order of arrival, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The TLS server name indication; empty over plain HTTP or when the client sent none.
    std::string serverName;

    // The first value of the field (name compared without case), or nothing.
    std::optional<std::string> Header(const std::string& name) const;
    std::size_t CountOf(const std::string& name) const;
};

class TestServer {
public:
    // Plain HTTP.
    TestServer();
    // HTTPS with the certificate and key given.
    explicit TestServer(const CertificateFiles& certificate);
    // Stops the thread; a connection kept silent is closed.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t Port() const;
    // Answers with "Connection: close" and ends each connection after one answer, so that a
    // second client is not kept waiting behind a first one's open connection.
    void CloseAfterEachAnswer(bool close);
    void Script(std::vector<ScriptedAnswer> answers);
    // Appends answers for requests to the path, one per request, taken before the general script.
    void ScriptPath(const std::string& path, std::vector<ScriptedAnswer> answers);
    // The answer for the path once its scripted answers are used up.
    void AnswerPath(const std::string& path, ScriptedAnswer answer);
    // Answers made from each request to the path once its scripted answers are used up (before
    // AnswerPath's); called on the server's thread.
    void RespondPath(const std::string& path, std::function<ScriptedAnswer(const RecordedRequest&)> responder);
    std::vector<RecordedRequest> Requests() const;
    // Waits (bounded by a generous safety limit) until at least count requests were recorded.
    bool WaitForRequests(std::size_t count) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Morvane::Testing
