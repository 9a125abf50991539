#pragma once

// One HTTP/1.1 GET over a named pipe, as location discovery asks the agent core:
//
//   NamedPipeClient pipe("\\\\.\\pipe\\quenta.sock");     // opens, or throws
//   std::uint32_t status = pipe.Get("/api/agent/v1/status");
//   std::string body = pipe.GetBody();
//
// Opening makes up to 5 attempts: a busy pipe (231) is tried again after a second, any other
// failure at once. A missing pipe (2) then throws ZubErrorException code 3 "can't open pipe
// '<name>', err code = 2"; other errors a std::runtime_error with the same text and their code
// (5 for a pipe or server that is not trusted, platform/pipe/PipeClient.h).
//
// Get writes "GET <path> HTTP/1.1\r\nHost: localhost\r\n\r\n", then reads pieces as they
// arrive, waiting at most 5 s for each (polled every 100 ms; "failed to read response from
// pipe: timeout"), and parses the whole text received so far after each piece until the
// answer is complete ("parsing error: <text>" when it cannot be, also when it grows beyond
// kMaxPipeAnswerBytes). Every byte read is kept, zero bytes too.
//
// The object belongs to the thread that made it; its calls block. The pipe closes with it.

#include "agent_client/PipeHttpResponse.h"
#include "platform/pipe/PipeClientInterface.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Zub {

struct PipeWaits {
    std::chrono::milliseconds busyRetry{1000};
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds pieceTimeout{5000};
    // How the client waits and tells the time; tests put a recording clock here.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
};

inline constexpr int kPipeOpenAttempts = 5;

class NamedPipeClient {
public:
    explicit NamedPipeClient(std::string pipeName);
    NamedPipeClient(std::string pipeName, std::unique_ptr<Morvane::Platform::Pipe::PipeClientInterface> pipe,
                    PipeWaits waits = {});
    ~NamedPipeClient();
    NamedPipeClient(const NamedPipeClient&) = delete;
    NamedPipeClient& operator=(const NamedPipeClient&) = delete;

    std::uint32_t Get(const std::string& path);
    std::string GetBody() const { return body_; }

private:
    void Open();
    std::string ReadChunk();
    PipeHttpResponse ReadResponse();

    std::string pipeName_;
    std::unique_ptr<Morvane::Platform::Pipe::PipeClientInterface> pipe_;
    PipeWaits waits_;
    std::string body_;
};

}  // namespace Zub
