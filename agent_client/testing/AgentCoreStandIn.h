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
// those already queued for the path, before its lasting answer. It serves one connection at a
// time unless Rest().ServeConcurrently is set (as tervalis_agent_core_sim sets it).
//
// Agent side (ServeAgent): "/api/agent/v1/env" names TempDirectory, where "shared.prv" (0600) and
// "shared.pub" of StandInSharedKeyPair are written (each replacing what had the name); "/idp/clients"
// gives ClientId and ClientSecret for a PKI assertion that verifies against the "shared.pub" found
// there at that moment, for "Bearer " and "Basic " lines, and 401 otherwise; "/idp/token" mints an
// RS256 token (StandInTokens.h, a "jti" per token, "exp" an hour ahead, one admin scope entry
// naming the requester's "X-Unit-Name", or "agent" without one) for the client-credentials grant
// with those credentials (else 401 "INVALID_CLIENT") and for any JWT bearer assertion (an empty
// one: 400); "/idp/keys" the two keys; status, id, registration and zmq fixed answers.
//
// ServeAgent(AgentAccess::SharedKeyOnly), as the program tervalis_agent_core_sim serves it, gives
// the client credentials only for a PKI assertion signed with the shared key pair it wrote (which
// only its own user reads), with a client secret made afresh for the object, and a token only for
// them: no other line or grant gets either. It keeps no token it issued (IssuedTokens is empty).

#include "http/testing/TestServer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Morvane::Testing {

enum class StatusMode { Whole, TwoPieces, Chunked, Unavailable, NotJson, WithoutLocation, Never, Absent };
// Who gets the agent side's client credentials and tokens (see above).
enum class AgentAccess { Open, SharedKeyOnly };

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

    static constexpr const char* ClientId = "stand-in-client";
    static constexpr const char* ClientSecret = "stand-in-secret-7d41c2e8";
    static constexpr const char* TempDirectory = "C:\\ProgramData\\Quenta\\tmp";
    static constexpr const char* AgentId = "agent-0815";
    static constexpr const char* Registration =
        R"({"cloud":true,"server":"https://manage.example/api","tenantId":"tenant-1","clusterId":"cluster-9"})";
    static constexpr const char* Zmq = R"({"addresses":["tcp://10.1.2.3:7000"],"publicKey":"zmq-public"})";

    void ServeAgent(AgentAccess access = AgentAccess::Open);
    // TempDirectory as a native folder.
    static std::filesystem::path SharedFolder();
    // Every token "/idp/token" handed out, in order.
    std::vector<std::string> IssuedTokens() const;
    // The requests whose target (without query) is the path.
    std::vector<RecordedRequest> RequestsTo(const std::string& path) const;

    // The management server of the direct client, plain HTTP on its own loopback port (made by
    // ServeManagement): "/api/1/accounts?login=" names this server's own location as
    // "server_url"; "/api/2/idp/token" and "/idp/token" grant ManagementLogin's password and the
    // registered client's credentials ("Bearer user-token", "Bearer client-token-N");
    // "/api/agent_manager/v2/agent_registrations" answers RegistrationAnswer() to the user's token,
    // and ".../reg-1" confirms for a client token; other requests (the agent's deletion) get 200.
    void ServeManagement();
    TestServer& Management();
    std::string ManagementLocation() const;
    std::vector<RecordedRequest> ManagementRequestsTo(const std::string& path) const;
    // The registration answer with the gateway part, or without it.
    static std::string RegistrationAnswer(bool withGateway = true);

    static constexpr const char* ManagementLogin = "admin&co";
    static constexpr const char* ManagementPassword = "admin-password-93f1";
    static constexpr const char* RegisteredClientId = "agent-client-1";
    static constexpr const char* RegisteredClientSecret = "agent-secret-5b27e0";
    static constexpr const char* RegistrationPath = "/api/agent_manager/v2/agent_registrations";

private:
    struct Identity;
    std::shared_ptr<Identity> identity_;

    void Queue(const std::string& path, std::vector<ScriptedAnswer> answers);

    struct StatusPipe;
    TestServer rest_;
    std::unique_ptr<StatusPipe> status_;
    std::unique_ptr<TestServer> management_;
    std::shared_ptr<std::atomic<int>> clientTokens_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace Morvane::Testing
