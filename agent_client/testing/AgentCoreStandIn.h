#pragma once

// Test helper: a stand-in for the local agent core, for every test that needs one.
//
//   ScopedMachineRoot root;                        // first: the status pipe lives under it
//   AgentCoreStandIn core;                         // status pipe + REST side on 127.0.0.1
//   ZubConnectionImpl connection(32);              // finds core.Location() over the pipe
//   core.FailWith503("/api/agent/v1/token", 2);    // faults per path
//   core.Requests()                                // every REST request, in order
//
// Status side: the pipe "\\.\pipe\quenta.sock" (mode 0600) answers every request with 200 and
// {"location": "http://127.0.0.1:<port>"} in the form StatusMode names: whole, in two pieces
// (header block, then the body after 200 ms), chunked with a chunk extension, as 503, with a
// body that is not JSON, without "location", never (the connection stays open), or not at all
// (Absent: no socket). It runs on a thread of its own.
//
// REST side: a Morvane::Testing::TestServer (http/testing/TestServer.h) that records method,
// target, header lines and body of each request and answers 200 "ok" unless a path is given
// other answers (Answer, or Rest()'s own calls). The fault helpers queue their answers after
// those already queued for the path, before its lasting answer.

#include "http/testing/TestServer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Morvane::Testing {

enum class StatusMode { Whole, TwoPieces, Chunked, Unavailable, NotJson, WithoutLocation, Never, Absent };

class AgentCoreStandIn {
public:
    explicit AgentCoreStandIn(StatusMode mode = StatusMode::Whole);
    ~AgentCoreStandIn();
    AgentCoreStandIn(const AgentCoreStandIn&) = delete;
    AgentCoreStandIn& operator=(const AgentCoreStandIn&) = delete;

    void SetStatusMode(StatusMode mode);
    // Requests the status pipe has read.
    std::size_t StatusRequests() const;

    std::uint16_t Port() const;
    std::string Location() const;  // "http://127.0.0.1:<port>"
    TestServer& Rest();
    std::vector<RecordedRequest> Requests() const;

    // Writes quenta.info with the location (mode 0600, or the mode given).
    static void WriteQuentaInfo(const std::string& location, unsigned mode = 0600);

    // Answers of a path, queued before its others.
    void Answer(const std::string& path, unsigned status, std::string body);
    void FailWith503(const std::string& path, int count);
    void FailOnceWith401(const std::string& path);
    void FailWith404(const std::string& path);
    void FailWithRevProxy502(const std::string& path);
    void Delay(const std::string& path, std::chrono::milliseconds wait);
    void DropConnection(const std::string& path);

private:
    void Queue(const std::string& path, std::vector<ScriptedAnswer> answers);

    struct StatusPipe;
    TestServer rest_;
    std::unique_ptr<StatusPipe> status_;
};

}  // namespace Morvane::Testing
