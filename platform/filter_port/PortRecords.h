#pragma once

// The records of a filter communication port socket (SOCK_SEQPACKET, one record per message):
//
//   client -> owner   first record: ConnectHeader, then the connect context
//   owner  -> client  answer to it: ConnectAnswer (a Win32 status; 0 = connected)
//   owner  -> client  a message:    MessageHeader, then the body
//   client -> owner   a reply:      ReplyHeader, then the reply data
//
// After the connect answer, the owner's records go without their runs of zeros
// (detail/SparseRecord.h); the client receives each message whole.
//
// The message and reply headers are the 16-byte headers a port client sees in its buffers:
// the owner's reply space and the message id, and the reply's status and the message id it
// answers. All fields are little-endian.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace Morvane::Platform::FilterPort {

static_assert(std::endian::native == std::endian::little, "port records are little-endian");

struct MessageHeader {
    std::uint32_t replyLength = 0;  // reply space the owner offers, including the ReplyHeader
    std::uint32_t reserved = 0;
    std::uint64_t messageId = 0;
};
static_assert(sizeof(MessageHeader) == 16 && offsetof(MessageHeader, messageId) == 8);

struct ReplyHeader {
    std::uint32_t status = 0;
    std::uint32_t reserved = 0;
    std::uint64_t messageId = 0;
};
static_assert(sizeof(ReplyHeader) == 16 && offsetof(ReplyHeader, messageId) == 8);

struct ConnectHeader {
    std::uint32_t contextSize = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(ConnectHeader) == 8);

struct ConnectAnswer {
    std::uint32_t status = 0;
};

inline constexpr std::uint32_t kMessageHeaderSize = sizeof(MessageHeader);
inline constexpr std::uint32_t kReplyHeaderSize = sizeof(ReplyHeader);

// The largest message body an owner sends, and so the receive area a client needs.
inline constexpr std::uint32_t kMaxMessageBodySize = 256 * 1024;
inline constexpr std::uint32_t kMaxMessageSize = kMessageHeaderSize + kMaxMessageBodySize;

// The largest connect context (its size travels as 16 bits on the client's side).
inline constexpr std::uint32_t kMaxContextSize = 0xFFFF;

// The largest reply a client sends.
inline constexpr std::uint32_t kMaxReplySize = kReplyHeaderSize + kMaxMessageBodySize;

}  // namespace Morvane::Platform::FilterPort
