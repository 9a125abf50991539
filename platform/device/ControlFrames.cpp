#include "platform/device/ControlFrames.h"

#include "platform/errors/Win32Error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace Morvane::Platform::Device {

namespace {

constexpr std::uint32_t kLastFragment = 1;

struct FrameHeader {
    std::uint32_t magic = 0;
    std::uint32_t flags = 0;
    std::uint64_t id = 0;
    std::uint32_t totalSize = 0;
    std::uint32_t offset = 0;
    std::uint32_t status = 0;
    std::uint32_t reserved = 0;
};

void Put32(std::byte* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::byte>(value >> (8 * i));
    }
}

void Put64(std::byte* at, std::uint64_t value)
{
    Put32(at, static_cast<std::uint32_t>(value));
    Put32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t Get32(const std::byte* at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(at[i]);
    }
    return value;
}

std::uint64_t Get64(const std::byte* at)
{
    return Get32(at) | (static_cast<std::uint64_t>(Get32(at + 4)) << 32);
}

void WriteHeader(std::byte* at, const FrameHeader& header)
{
    Put32(at, header.magic);
    Put32(at + 4, header.flags);
    Put64(at + 8, header.id);
    Put32(at + 16, header.totalSize);
    Put32(at + 20, header.offset);
    Put32(at + 24, header.status);
    Put32(at + 28, header.reserved);
}

FrameHeader ReadHeader(const std::byte* at)
{
    return FrameHeader{Get32(at), Get32(at + 4), Get64(at + 8), Get32(at + 16),
                       Get32(at + 20), Get32(at + 24), Get32(at + 28)};
}

}  // namespace

std::uint32_t SendMessage(int socket, std::uint32_t magic, const Message& message)
{
    if (message.body.size() > UINT32_MAX) {
        return Error::InvalidParameter;
    }
    const auto total = static_cast<std::uint32_t>(message.body.size());
    std::uint32_t offset = 0;
    do {
        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(kMaxFragmentPayload, total - offset));
        std::byte header[kFrameHeaderSize];
        WriteHeader(header, FrameHeader{magic, offset + size == total ? kLastFragment : 0, message.id, total,
                                        offset, message.status, 0});
        iovec parts[2] = {{header, sizeof(header)},
                          {const_cast<std::byte*>(message.body.data()) + offset, size}};
        msghdr packet{};
        packet.msg_iov = parts;
        packet.msg_iovlen = size == 0 ? 1 : 2;
        ssize_t sent = 0;
        do {
            sent = ::sendmsg(socket, &packet, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) {
            return Win32ErrorFromErrno(errno);
        }
        offset += size;
    } while (offset < total);
    return Error::Success;
}

ReceiveResult ReceiveMessage(int socket, std::uint32_t magic, std::uint32_t maxBody, Message& message)
{
    std::vector<std::byte> fragment(kFrameHeaderSize + kMaxFragmentPayload + 1);
    message = Message{};
    std::uint32_t expected = 0;
    for (bool first = true;; first = false) {
        ssize_t received = 0;
        do {
            received = ::recv(socket, fragment.data(), fragment.size(), 0);
        } while (received < 0 && errno == EINTR);
        if (received < 0) {
            return ReceiveResult::Failed;
        }
        if (received == 0) {
            return ReceiveResult::Closed;
        }
        const auto size = static_cast<std::size_t>(received);
        if (size < kFrameHeaderSize || size > kFrameHeaderSize + kMaxFragmentPayload) {
            return ReceiveResult::Malformed;
        }
        const FrameHeader header = ReadHeader(fragment.data());
        const std::size_t payload = size - kFrameHeaderSize;
        if (header.magic != magic || header.totalSize > maxBody) {
            return ReceiveResult::Malformed;
        }
        if (first) {
            message.id = header.id;
            message.status = header.status;
            message.body.reserve(header.totalSize);
            expected = header.totalSize;
        }
        if (header.id != message.id || header.totalSize != expected || header.offset != message.body.size() ||
            payload > expected - message.body.size()) {
            return ReceiveResult::Malformed;
        }
        message.body.insert(message.body.end(), fragment.data() + kFrameHeaderSize, fragment.data() + size);
        const bool last = (header.flags & kLastFragment) != 0;
        if (last != (message.body.size() == expected)) {
            return ReceiveResult::Malformed;
        }
        if (last) {
            return ReceiveResult::Received;
        }
    }
}

std::vector<std::byte> EncodeRequestBody(const RequestBody& request)
{
    std::vector<std::byte> body(8 + request.input.size());
    Put32(body.data(), request.ioControlCode);
    Put32(body.data() + 4, request.outputCapacity);
    if (!request.input.empty()) {
        std::memcpy(body.data() + 8, request.input.data(), request.input.size());
    }
    return body;
}

bool DecodeRequestBody(std::span<const std::byte> body, RequestBody& request)
{
    if (body.size() < 8) {
        return false;
    }
    request.ioControlCode = Get32(body.data());
    request.outputCapacity = Get32(body.data() + 4);
    request.input = body.subspan(8);
    return true;
}

std::vector<std::byte> EncodeAnswerBody(const AnswerBody& answer)
{
    std::vector<std::byte> body(4 + answer.output.size());
    Put32(body.data(), answer.bytesReturned);
    if (!answer.output.empty()) {
        std::memcpy(body.data() + 4, answer.output.data(), answer.output.size());
    }
    return body;
}

bool DecodeAnswerBody(std::span<const std::byte> body, AnswerBody& answer)
{
    if (body.size() < 4) {
        return false;
    }
    answer.bytesReturned = Get32(body.data());
    answer.output = body.subspan(4);
    return true;
}

}  // namespace Morvane::Platform::Device
