/*
 * Plays a pipe from a Script: Open uses up openResults, Read uses up pieces, and Open, WriteAll
 * and Close add a line to calls. Each method that touches the script holds its lock, so several
 * clients can share one.
 */
#include "platform/pipe/testing/FakePipeClient.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace Morvane::Testing {

std::uint32_t FakePipeClient::Open(std::string_view pipeName)
{
    const std::lock_guard guard(script_->lock);
    script_->calls.push_back("open " + std::string(pipeName));
    if (script_->openResults.empty()) {
        return 0;
    }
    const std::uint32_t result = script_->openResults.front();
    script_->openResults.pop_front();
    return result;
}

std::uint32_t FakePipeClient::WriteAll(std::string_view bytes)
{
    const std::lock_guard guard(script_->lock);
    script_->calls.push_back("write " + std::string(bytes));
    return script_->writeResult;
}

std::uint32_t FakePipeClient::BytesAvailable(std::size_t& count)
{
    const std::lock_guard guard(script_->lock);
    // Only the front piece counts: with pieces of 5 and 7 bytes this gives 5, not 12.
    count = script_->pieces.empty() ? 0 : script_->pieces.front().size();
    if (script_->pieces.empty() && script_->closeAfterPieces) {
        return 109;
    }
    return 0;
}

std::uint32_t FakePipeClient::Read(char* buffer, std::size_t size, std::size_t& received)
{
    const std::lock_guard guard(script_->lock);
    received = 0;
    // With no piece left this succeeds at once with nothing received, where a real pipe would wait
    // or report its end.
    if (script_->pieces.empty()) {
        return 0;
    }
    std::string& piece = script_->pieces.front();
    received = std::min(size, piece.size());
    std::memcpy(buffer, piece.data(), received);
    piece.erase(0, received);
    // A piece of 10 bytes read with size 4 stays in front with its last 6 for the next Read.
    if (piece.empty()) {
        script_->pieces.pop_front();
    }
    return 0;
}

void FakePipeClient::Close()
{
    const std::lock_guard guard(script_->lock);
    script_->calls.push_back("close");
}

std::optional<Platform::Device::PeerCredentials> FakePipeClient::Peer() const
{
    return Platform::Device::PeerCredentials{::getpid(), ::geteuid(), ::getegid()};
}

}  // namespace Morvane::Testing
