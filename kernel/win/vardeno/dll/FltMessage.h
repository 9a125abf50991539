#pragma once

// One receive buffer of a port worker: the 16-byte message header followed by a 256 KiB body
// area. It is zero-filled when made, and after each receive ZeroBeyond clears what earlier
// messages left past the new one, so every message finds the area zero beyond its own bytes and
// fixed layouts can be read in full. Only bytes that may have been written are cleared.

#include "platform/filter_port/PortRecords.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace Morvane::Kernel::Usermode::Minifilter {

inline constexpr std::uint32_t kMessageHeaderSize = Platform::FilterPort::kMessageHeaderSize;
inline constexpr std::uint32_t kMessageBodyArea = Platform::FilterPort::kMaxMessageBodySize;
inline constexpr std::uint32_t kReceiveAreaSize = kMessageHeaderSize + kMessageBodyArea;  // 262,160

class FltMessage {
public:
    FltMessage() : bytes_(std::make_unique<std::byte[]>(kReceiveAreaSize)) {}

    std::span<std::byte> ReceiveArea() noexcept { return {bytes_.get(), kReceiveAreaSize}; }

    Platform::FilterPort::MessageHeader Header() const noexcept
    {
        Platform::FilterPort::MessageHeader header;
        std::memcpy(&header, bytes_.get(), sizeof(header));
        return header;
    }
    std::byte* Body() noexcept { return bytes_.get() + kMessageHeaderSize; }

    // After a receive of that many bytes: zeroes what may be left beyond them. Handling a
    // message may write into the first kHandlingSlack bytes even past a short message (a client
    // may change the fixed part of a stack-trace record).
    void ZeroBeyond(std::uint32_t received) noexcept
    {
        received = std::min(received, kReceiveAreaSize);
        if (dirty_ > received) {
            std::memset(bytes_.get() + received, 0, dirty_ - received);
        }
        dirty_ = std::max(received, kHandlingSlack);
    }

    static constexpr std::uint32_t kHandlingSlack = 4096;

private:
    std::unique_ptr<std::byte[]> bytes_;
    std::uint32_t dirty_ = 0;  // bytes from the start that may be non-zero
};

}  // namespace Morvane::Kernel::Usermode::Minifilter
