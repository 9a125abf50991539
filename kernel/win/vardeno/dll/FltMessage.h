#pragma once

// One receive buffer of a port worker: the 16-byte message header followed by a 256 KiB body
// area. It is zero-filled when made, and Clear zeroes what a message wrote, so every message
// finds the area zero beyond its own bytes and fixed layouts can be read in full.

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

    // Zeroes the first used bytes, those the last message wrote.
    void Clear(std::uint32_t used) noexcept { std::memset(bytes_.get(), 0, std::min(used, kReceiveAreaSize)); }

private:
    std::unique_ptr<std::byte[]> bytes_;
};

}  // namespace Morvane::Kernel::Usermode::Minifilter
