// Fuzz entry point of the control device's receiver: any run of packets on a control-device
// socket, read message by message as the device and its clients read them (fragments put
// together, the runs of zeros that were not sent put back).
//
// The input: one byte, then the packets. Bit 0 of the byte: answers ("VdCa") rather than requests
// ("VdCr"); bit 1: a body bound of 4 KiB rather than the requests' 16 MiB (the same comparison as
// the answers' 256 MiB, which would have the fuzzer spend its time filling memory), so that
// bodies over the bound are cheap to reach. Each packet: a 16-bit little-endian count of bytes
// taken from the input, a 16-bit count of zero bytes after them, then those input bytes.
//
// Checked besides the sanitizers' findings: each message received came of packets that make one
// message as the format has it (ControlFrames.h: no overlap, no fragment past the body's end, no
// gap without the zeros flag, within the bound) and is exactly their bodies laid at their offsets
// over zeros, with the first packet's id and status; it travels again, sent as the sender sends
// it and received, unchanged; and where the receiver stops, the packets it stopped at do not make
// such a message (a receiver that refuses a good message fails here).
//
// With -DMORVANE_FUZZ=ON and clang this is the libFuzzer program control_frames_fuzzer; the
// platform tests run it over the seeds and their mutations. Seeds in
// fuzz/seeds/control_frames_fuzzer/.

#include "platform/device/ControlFrames.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Morvane::Platform::Device {

namespace {

using Packet = std::vector<std::byte>;

std::uint32_t Little32(const std::byte* at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(at[i]);
    }
    return value;
}

std::vector<Packet> PacketsOf(const std::uint8_t* data, std::size_t size)
{
    std::vector<Packet> packets;
    for (std::size_t at = 0; at + 4 <= size;) {
        const std::size_t taken = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 4);
        const std::size_t zeros = data[at + 2] | (data[at + 3] << 8);
        const auto* from = reinterpret_cast<const std::byte*>(data + at + 4);
        Packet& packet = packets.emplace_back(from, from + taken);
        packet.resize(taken + zeros);
        at += 4 + taken;
    }
    return packets;
}

void Check(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

// A connected pair of control-device sockets, closed with the object.
struct SocketPair {
    SocketPair() { Check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0); }
    ~SocketPair()
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

// The message the packets of one message make: their bodies at their offsets over zeros.
Message Expected(const std::vector<Packet>& packets, std::size_t first, std::size_t last)
{
    Message message;
    message.id = Little32(packets[first].data() + 8) | (std::uint64_t{Little32(packets[first].data() + 12)} << 32);
    message.status = Little32(packets[first].data() + 24);
    message.body.resize(Little32(packets[first].data() + 16));
    for (std::size_t i = first; i <= last; ++i) {
        const Packet& packet = packets[i];
        Check(packet.size() >= kFrameHeaderSize);
        const std::size_t offset = Little32(packet.data() + 20);
        Check(offset + (packet.size() - kFrameHeaderSize) <= message.body.size());
        std::copy(packet.begin() + kFrameHeaderSize, packet.end(), message.body.begin() + offset);
    }
    return message;
}

// Whether the packets make one message as the format has it: each a whole fragment of the magic,
// of the first one's id and size within the bound, starting where the one before ended or,
// flagged, past zeros, ending within the body, the last one (and only it) flagged and ending it.
bool WellFormed(const std::vector<Packet>& packets, std::size_t first, std::size_t last, std::uint32_t magic,
                std::uint32_t maxBody)
{
    std::uint64_t end = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const Packet& packet = packets[i];
        if (packet.size() < kFrameHeaderSize || packet.size() > kFrameHeaderSize + kMaxFragmentPayload) {
            return false;
        }
        const std::byte* header = packet.data();
        const std::uint32_t flags = Little32(header + 4);
        const std::uint64_t total = Little32(header + 16);
        const std::uint64_t offset = Little32(header + 20);
        const bool sameMessage = std::memcmp(header + 8, packets[first].data() + 8, 12) == 0;  // id and size
        if (Little32(header) != magic || !sameMessage || total > maxBody || offset < end ||
            (offset > end && (flags & 2) == 0) || ((flags & 1) != 0) != (i == last)) {
            return false;
        }
        end = offset + (packet.size() - kFrameHeaderSize);
        if (end > total || (i == last) != (end == total)) {
            return false;
        }
    }
    return true;
}

// The first packet from `first` on that says it is the last of its message; packets.size() when none does.
std::size_t LastOfMessage(const std::vector<Packet>& packets, std::size_t first)
{
    std::size_t last = first;
    while (last < packets.size() &&
           (packets[last].size() < kFrameHeaderSize || (Little32(packets[last].data() + 4) & 1) == 0)) {
        ++last;
    }
    return last;
}

bool Same(const Message& a, const Message& b)
{
    return a.id == b.id && a.status == b.status && a.body == b.body;
}

// Bytes of packets that a socket surely takes in before it is read (its buffer holds 208 KiB by
// default, with some hundred bytes of the kernel's own per packet): so most inputs go without a
// second thread, whose start and handing over cost more than the rest of an input.
constexpr std::size_t kSurelyBuffered = 96 * 1024;

// The message sent as the sender sends it, and received.
void CheckTravelsAgain(const Message& message, std::uint32_t magic, std::uint32_t maxBody)
{
    SocketPair pair;
    std::uint32_t sent = 1;
    Message received;
    ReceiveResult result = ReceiveResult::Failed;
    if (message.body.size() + 4 * kFrameHeaderSize <= kSurelyBuffered) {
        sent = SendMessage(pair.ends[0], magic, message);
        result = ReceiveMessage(pair.ends[1], magic, maxBody, received);
    } else {
        // Sent while it is received: its packets may fill the socket.
        std::thread sender([&] { sent = SendMessage(pair.ends[0], magic, message); });
        result = ReceiveMessage(pair.ends[1], magic, maxBody, received);
        sender.join();
    }
    Check(sent == 0 && result == ReceiveResult::Received && Same(received, message));
}

}  // namespace

int FuzzControlFrames(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::uint32_t magic = (data[0] & 1) != 0 ? kAnswerMagic : kRequestMagic;
    const std::uint32_t maxBody = (data[0] & 2) != 0 ? 4096 : kMaxRequestBody;
    const std::vector<Packet> packets = PacketsOf(data + 1, size - 1);

    SocketPair pair;
    // The packets that went into the socket: a receiver can judge only those.
    std::atomic<std::size_t> delivered = 0;
    const auto send = [&](std::size_t first) {
        for (std::size_t i = first; i < packets.size(); ++i) {
            if (::send(pair.ends[0], packets[i].data(), packets[i].size(), MSG_NOSIGNAL) < 0) {
                break;
            }
            delivered = i + 1;
        }
        ::shutdown(pair.ends[0], SHUT_WR);
    };
    std::size_t buffered = 0;
    std::size_t sent = 0;
    bool failed = false;
    for (; sent < packets.size() && buffered + packets[sent].size() + 1024 <= kSurelyBuffered; ++sent) {
        buffered += packets[sent].size() + 1024;
        if (::send(pair.ends[0], packets[sent].data(), packets[sent].size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            failed = errno != EAGAIN;
            break;
        }
    }
    delivered = sent;
    // What the socket may not take in before it is read goes from a thread of its own.
    std::thread writer;
    if (sent < packets.size() && !failed) {
        writer = std::thread(send, sent);
    } else {
        ::shutdown(pair.ends[0], SHUT_WR);
    }
    std::size_t next = 0;  // the first packet of the next message
    for (;;) {
        Message message;
        if (ReceiveMessage(pair.ends[1], magic, maxBody, message) != ReceiveResult::Received) {
            break;
        }
        // Received: every packet from the next up to the first that says it is the last was read
        // and accepted.
        const std::size_t last = LastOfMessage(packets, next);
        Check(last < packets.size() && WellFormed(packets, next, last, magic, maxBody));
        Check(Same(message, Expected(packets, next, last)));
        CheckTravelsAgain(message, magic, maxBody);
        next = last + 1;
    }
    // A writer blocked on a full socket fails once its peer reads no more.
    ::shutdown(pair.ends[1], SHUT_RDWR);
    if (writer.joinable()) {
        writer.join();
    }
    // Refused or not come: the packets the receiver stopped at, all sent, make no good message.
    const std::size_t last = LastOfMessage(packets, next);
    Check(last >= delivered || !WellFormed(packets, next, last, magic, maxBody));
    return 0;
}

}  // namespace Morvane::Platform::Device

#ifdef MORVANE_LIBFUZZER_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Morvane::Platform::Device::FuzzControlFrames(data, size);
}
#endif
