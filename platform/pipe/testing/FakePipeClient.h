#pragma once

// Test helper: a pipe client that answers from a script and records every call.
//
//   auto pipe = std::make_unique<FakePipeClient>();
//   FakePipeClient::Script& script = pipe->Shared();    // stays valid after the pipe is handed on
//   script.openResults = {231, 231, 0};                 // busy twice, then open
//   script.pieces = {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n\r\n"};
//   ... the code under test opens, writes and reads ...
//   script.calls;   // {"open \\.\pipe\quenta.sock", "open ...", "open ...", "write GET / ...", ...}
//
// Open takes the next result of openResults (0 once they are used up). BytesAvailable gives the
// size of the next piece, then 0 for ever, or 109 (broken pipe) when closeAfterPieces is set;
// Read hands out the next piece (cut to the buffer's size).

#include "platform/pipe/PipeClientInterface.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Morvane::Testing {

class FakePipeClient final : public Platform::Pipe::PipeClientInterface {
public:
    struct Script {
        std::mutex lock;
        std::deque<std::uint32_t> openResults;
        std::deque<std::string> pieces;
        bool closeAfterPieces = false;
        std::uint32_t writeResult = 0;
        std::vector<std::string> calls;
    };

    FakePipeClient() : script_(std::make_shared<Script>()) {}
    explicit FakePipeClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    Script& Shared() { return *script_; }
    std::shared_ptr<Script> SharedScript() const { return script_; }

    std::uint32_t Open(std::string_view pipeName) override;
    std::uint32_t WriteAll(std::string_view bytes) override;
    std::uint32_t BytesAvailable(std::size_t& count) override;
    std::uint32_t Read(char* buffer, std::size_t size, std::size_t& received) override;
    void Close() override;
    std::optional<Platform::Device::PeerCredentials> Peer() const override;

private:
    std::shared_ptr<Script> script_;
};

}  // namespace Morvane::Testing
