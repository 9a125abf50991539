#pragma once

// How requests and answers travel over a control-device socket (SOCK_SEQPACKET). A message is
// sent as a run of fragments, each one packet of at most 64 KiB: a 32-byte little-endian header
//
//   u32 magic ("VdCr" for requests, "VdCa" for answers)   u32 flags (bit 0: last fragment)
//   u64 request id   u32 size of the whole body   u32 offset of this fragment in the body
//   u32 status (answers: the Win32 status of the request)   u32 reserved (0)
//
// followed by its part of the body. The sender keeps a message's fragments together and sends
// them with one call. Runs of zero bytes are not sent (those that end the body, and those of at
// least kMinSkippedZeros bytes within it): the fragment after such a run starts past it and has
// flag bit 1 ("the bytes before this fragment's offset are zeros"), and a body that ends in zeros
// ends with an empty fragment at its size. So a request whose fixed block is mostly an empty
// text field (64 KiB for one path, the numbers after it) travels as two small packets.
//
// Request body: u32 I/O control code, u32 output capacity (bytes the device may return), then
// the input bytes. Answer body: u32 bytes returned, then the output bytes (at most the capacity).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Morvane::Platform::Device {

inline constexpr std::uint32_t kRequestMagic = 0x56644372;  // "VdCr"
inline constexpr std::uint32_t kAnswerMagic = 0x56644361;   // "VdCa"
inline constexpr std::size_t kFrameHeaderSize = 32;
inline constexpr std::size_t kMaxFragmentPayload = 64 * 1024 - kFrameHeaderSize;
inline constexpr std::size_t kMinSkippedZeros = 512;

// Largest bodies a receiver accepts.
inline constexpr std::uint32_t kMaxRequestBody = 16u << 20;
inline constexpr std::uint32_t kMaxAnswerBody = 256u << 20;

struct Message {
    std::uint64_t id = 0;
    std::uint32_t status = 0;
    std::vector<std::byte> body;
};

// Sends the whole message; 0 or the Win32 error of the failed send.
std::uint32_t SendMessage(int socket, std::uint32_t magic, const Message& message);

enum class ReceiveResult { Received, Closed, Malformed, Failed };

// Receives one whole message of the given magic, at most maxBody bytes of body.
ReceiveResult ReceiveMessage(int socket, std::uint32_t magic, std::uint32_t maxBody, Message& message);

// Request and answer bodies.
struct RequestBody {
    std::uint32_t ioControlCode = 0;
    std::uint32_t outputCapacity = 0;
    std::span<const std::byte> input;
};
std::vector<std::byte> EncodeRequestBody(const RequestBody& request);
bool DecodeRequestBody(std::span<const std::byte> body, RequestBody& request);

struct AnswerBody {
    std::uint32_t bytesReturned = 0;
    std::span<const std::byte> output;
};
std::vector<std::byte> EncodeAnswerBody(const AnswerBody& answer);
bool DecodeAnswerBody(std::span<const std::byte> body, AnswerBody& answer);

}  // namespace Morvane::Platform::Device
