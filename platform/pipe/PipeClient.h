#pragma once

// The Linux client of a named pipe: a connection to the Unix socket that PipeName.h gives.
//
// Open trusts the pipe only when the run folder and its pipe folder are real folders owned by
// root or by this process's user and writable by nobody else, and the process that listens on
// the socket runs as root or as this process's user (SO_PEERCRED); otherwise it fails with 5
// and leaves nothing open. Stand-in: Windows names the pipe's owner through its security
// descriptor; here the folder's ownership and the listener's credentials stand for it.

#include "platform/pipe/PipeClientInterface.h"

namespace Morvane::Platform::Pipe {

class PipeClient final : public PipeClientInterface {
public:
    PipeClient() = default;
    ~PipeClient() override;
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    std::uint32_t Open(std::string_view pipeName) override;
    std::uint32_t WriteAll(std::string_view bytes) override;
    std::uint32_t BytesAvailable(std::size_t& count) override;
    std::uint32_t Read(char* buffer, std::size_t size, std::size_t& received) override;
    void Close() override;
    std::optional<Device::PeerCredentials> Peer() const override;

private:
    int socket_ = -1;
};

}  // namespace Morvane::Platform::Pipe
