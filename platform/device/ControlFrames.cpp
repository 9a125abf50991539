/*
 * Carries messages over a packet socket as fragments, each one packet with a header, and encodes
 * the request and answer bodies inside them. SendMessage asks SentSegments which parts of a body
 * are worth sending and leaves out long runs of zeros; ReceiveMessage puts the zeros back from the
 * offsets in the headers. Numbers are stored lowest byte first, whatever the machine. One message
 * must be sent completely before the next on the same socket, because the receiver accepts no
 * other id in between.
 */
#include "platform/device/ControlFrames.h"

#include "platform/errors/Win32Error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/uio.h>

namespace Morvane::Platform::Device {

namespace {

// Set on the fragment that completes the body, and on no other.
constexpr std::uint32_t kLastFragment = 1;
constexpr std::uint32_t kZerosBefore = 2;  // the bytes between the previous fragment and this one are zeros

// Takes 32 bytes in a packet, written field by field by WriteHeader. The id, total size and status
// are repeated in each fragment of a message.
struct FrameHeader {
    std::uint32_t magic = 0;
    std::uint32_t flags = 0;
    std::uint64_t id = 0;
    std::uint32_t totalSize = 0;
    // Where the payload belongs in the whole body; equal to totalSize in a fragment that only
    // closes the message.
    std::uint32_t offset = 0;
    std::uint32_t status = 0;
    std::uint32_t reserved = 0;
};

// Lowest byte first: 0x12345678 is stored as 78 56 34 12.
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

// Starts with the highest byte, at[3], and shifts it up as the lower ones follow, which undoes
// Put32.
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
    // The values are given in the order the fields are declared, so the two must change together.
    return FrameHeader{Get32(at), Get32(at + 4), Get64(at + 8), Get32(at + 16),
                       Get32(at + 20), Get32(at + 24), Get32(at + 28)};
}

// A part of a body that is sent: [begin, end).
struct Segment {
    // 32 bits are enough, since SendMessage refuses a longer body before it asks for segments.
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// The parts of the body that are sent: all of it but the zeros that end it and the runs of at
// least kMinSkippedZeros zeros within it (found in blocks of 256 bytes, compared with a block of
// zeros).
std::vector<Segment> SentSegments(std::span<const std::byte> body)
{
    static constexpr std::size_t kBlock = 256;
    static constexpr std::byte zeros[kBlock] = {};
    // Runs are measured in whole blocks, so the threshold has to be a multiple of one.
    static_assert(kMinSkippedZeros % kBlock == 0);
    const auto isZeroBlock = [&](std::size_t at) { return std::memcmp(body.data() + at, zeros, kBlock) == 0; };
    std::size_t end = body.size();
    // Whole blocks first, counted back from the end, then single bytes. With 1000 bytes of which
    // the last non-zero one is at 299, end goes to 744 and 488, then byte by byte to 300.
    while (end >= kBlock && isZeroBlock(end - kBlock)) {
        end -= kBlock;
    }
    while (end > 0 && body[end - 1] == std::byte{0}) {
        --end;
    }
    std::vector<Segment> segments;
    std::size_t start = 0;
    // The blocks count from the start of the body, so zeros at the edges of a run that do not fill
    // a block are sent as data. Here start is the beginning of the data not yet put in a segment.
    for (std::size_t at = 0; at + kBlock <= end;) {
        if (!isZeroBlock(at)) {
            at += kBlock;
            continue;
        }
        std::size_t after = at + kBlock;
        while (after + kBlock <= end && isZeroBlock(after)) {
            after += kBlock;
        }
        // A shorter run stays in the current segment: start does not move, and the scan goes on
        // behind it.
        if (after - at >= kMinSkippedZeros) {
            if (at > start) {
                segments.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(at)});
            }
            start = after;
        }
        at = after;
    }
    // The byte before end is not zero, so a body with a non-zero byte gets at least this segment;
    // an empty or all-zero one gets none.
    if (end > start) {
        segments.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
    }
    return segments;
}

}  // namespace

std::uint32_t SendMessage(int socket, std::uint32_t magic, const Message& message)
{
    if (message.body.size() > UINT32_MAX) {
        return Error::InvalidParameter;
    }
    const auto total = static_cast<std::uint32_t>(message.body.size());
    struct Fragment {
        std::byte header[kFrameHeaderSize];
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        iovec parts[2];
    };
    std::vector<Fragment> fragments;
    std::uint32_t sentUpTo = 0;  // the end of the last fragment
    const auto add = [&](std::uint32_t offset, std::uint32_t size) {
        Fragment& fragment = fragments.emplace_back();
        // A gap since the last fragment means zeros were left out; the receiver refuses a gap
        // without this flag.
        const std::uint32_t flags = offset > sentUpTo ? kZerosBefore : 0;
        WriteHeader(fragment.header, FrameHeader{magic, flags, message.id, total, offset, message.status, 0});
        fragment.offset = offset;
        fragment.size = size;
        sentUpTo = offset + size;
    };
    for (const Segment& segment : SentSegments(message.body)) {
        for (std::uint32_t offset = segment.begin; offset < segment.end;) {
            const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(kMaxFragmentPayload, segment.end - offset));
            add(offset, size);
            offset += size;
        }
    }
    // Zeros at the end still have to be announced. If 300 of 1000 bytes were sent, a bare header
    // at offset 1000 follows and the receiver fills in 700 zeros. An empty body also goes out as
    // one header, at offset 0.
    if (fragments.empty() || sentUpTo < total) {
        add(total, 0);
    }
    Fragment& last = fragments.back();
    // Which fragment is last is known only now, so the flag is added to the flags field at byte 4
    // of the finished header.
    Put32(last.header + 4, Get32(last.header + 4) | kLastFragment);

    // The fragments stay where they are from here on: the packets point into them.
    std::vector<mmsghdr> packets(fragments.size());
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        Fragment& fragment = fragments[i];
        fragment.parts[0] = {fragment.header, kFrameHeaderSize};
        // The body is not copied. An iovec wants a pointer to non-const, but sending only reads
        // through it.
        fragment.parts[1] = {const_cast<std::byte*>(message.body.data()) + fragment.offset, fragment.size};
        packets[i].msg_hdr.msg_iov = fragment.parts;
        packets[i].msg_hdr.msg_iovlen = fragment.size == 0 ? 1 : 2;
    }
    for (std::size_t done = 0; done < packets.size();) {
        // May take fewer packets than offered, so the loop goes on from the first one not sent.
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
        const int sent = ::sendmmsg(socket, packets.data() + done, static_cast<unsigned>(packets.size() - done),
                                    MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Win32ErrorFromErrno(errno);
        }
        done += static_cast<std::size_t>(sent);
    }
    return Error::Success;
}

ReceiveResult ReceiveMessage(int socket, std::uint32_t magic, std::uint32_t maxBody, Message& message)
{
    // A fragment and one byte more, to tell one that is too long; only what a packet wrote is read.
    constexpr std::size_t capacity = kFrameHeaderSize + kMaxFragmentPayload + 1;
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(capacity);
    std::byte* const fragment = buffer.get();
    message = Message{};
    std::uint32_t expected = 0;
    for (bool first = true;; first = false) {
        ssize_t received = 0;
        do {
            // Each call yields one packet, and what does not fit the buffer is cut off. The spare
            // byte makes an overlong packet show up as too large instead of passing as a full one.
            received = ::recv(socket, fragment, capacity, 0);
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
        const FrameHeader header = ReadHeader(fragment);
        const std::size_t payload = size - kFrameHeaderSize;
        // The size is checked before the reserve below, so a header cannot ask for more memory
        // than maxBody.
        if (header.magic != magic || header.totalSize > maxBody) {
            return ReceiveResult::Malformed;
        }
        if (first) {
            // The first fragment sets the id, status and size of the message; the id and size of
            // later ones must agree.
            message.id = header.id;
            message.status = header.status;
            message.body.reserve(header.totalSize);
            expected = header.totalSize;
        }
        // A fragment starts where the one before ended, or past zeros that were not sent.
        const bool zerosBefore = (header.flags & kZerosBefore) != 0;
        // The order matters: the offset is known not to exceed expected before it is subtracted,
        // so the unsigned difference cannot wrap around.
        if (header.id != message.id || header.totalSize != expected || header.offset > expected ||
            header.offset < message.body.size() || (header.offset > message.body.size() && !zerosBefore) ||
            payload > expected - header.offset) {
            return ReceiveResult::Malformed;
        }
        // Growing the vector fills the gap with zeros: at 300 bytes, a fragment at offset 1000
        // adds 700. Without a gap this changes nothing.
        message.body.resize(header.offset);
        message.body.insert(message.body.end(), fragment + kFrameHeaderSize, fragment + size);
        const bool last = (header.flags & kLastFragment) != 0;
        // The flag and the size must agree: a last fragment that leaves the body short is
        // malformed, and so is a full body without the flag.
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
    // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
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
    // A view, not a copy: the body must outlive the decoded request. Exactly 8 bytes give an empty
    // input.
    request.input = body.subspan(8);
    return true;
}

std::vector<std::byte> EncodeAnswerBody(const AnswerBody& answer)
{
    std::vector<std::byte> body(4 + answer.output.size());
    // The count is stored on its own, as it need not equal the number of output bytes that follow.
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
    // Also a view into the body; its length is whatever follows the count, not bytesReturned.
    answer.output = body.subspan(4);
    return true;
}

}  // namespace Morvane::Platform::Device
