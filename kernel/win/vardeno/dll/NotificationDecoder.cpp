/*
 * Turns the raw bytes of one packet into a typed notification in two stages. The header check
 * first settles that the declared data lies inside the body. Only then is the type looked up and
 * its payload read, field by field through a visitor or, for stack traces, by a bounded walk over
 * variable-length frames. Malformed input is reported in the packet's error field. Byte ranges
 * stay views of the buffer they were read from, so that buffer must live as long as the
 * notification.
 */
#include "kernel/win/vardeno/dll/NotificationDecoder.h"

#include <algorithm>
#include <cstring>

namespace Morvane::Kernel::Vardeno::Driver::Api {

namespace {

// Reads payload fields into notification fields (the visitor of Notification Map functions).
struct FieldReader {
    template <std::size_t Units>
    void operator()(const char*, const Wire::Utf16Field<Units>& field, std::u16string& text) const
    {
        // The text is copied into the notification's own string, unlike a range, which stays a
        // view.
        text = field.Text();
    }

    template <class T, class Value>
    void operator()(const char*, const Wire::LittleEndian<T>& field, Value& value) const
    {
        value = field.Get();
    }

    // The size is cut before the span is built, so a declared 5000 bytes becomes 4096 and the span
    // cannot reach past the data area. The offset is only passed on; it never indexes the area.
    void Range(const char*, const Wire::U64& offset, const Wire::U32& size, const DataArea& area,
               DataRange& range) const
    {
        range.offset = offset.Get();
        range.size = std::min(size.Get(), kDataAreaSize);
        range.data = std::span<const std::byte>(area.bytes.data(), range.size);
    }
};

// Zero stands for a type that has no packet kind; DecodePacket turns it into UnknownType.
std::uint32_t FixedPayloadSize(std::uint32_t type)
{
    const auto kind = FindPacketKind(type);
    return kind ? kind->payloadSize : 0;
}

// Decodes a stack-trace record; false when it or one of its frames does not fit.
bool DecodeStackTrace(const std::byte* payload, std::uint32_t dataSize,
                      StackTraceInfoNotification& trace)
{
    const auto& head = *reinterpret_cast<const Dll::Api::StackTraceInfo*>(payload);
    const std::uint32_t size = head.Size.Get();
    // The record must lie within the payload: Size - 42 more bytes beyond the fixed part,
    // computed in 32 bits, so that a Size below 42 never fits.
    const std::uint32_t beyond = size - Dll::Api::kStackTraceFixedSize;
    const bool fits = dataSize >= Dll::Api::kStackTraceFixedSize
                          ? dataSize - Dll::Api::kStackTraceFixedSize >= beyond
                          : beyond == 0;
    if (!fits) {
        return false;
    }
    trace.size = size;
    trace.version = head.Version.Get();
    trace.frameCount = head.FrameCount.Get();
    trace.threadId = head.ThreadId.Get();
    trace.processId = head.ProcessId.Get();
    trace.architecture = head.Architecture.Get();
    trace.operation = head.Operation.Get();
    trace.anomaly = head.Anomaly.Get();
    trace.record = std::span<const std::byte>(payload, size);

    std::uint64_t offset = Dll::Api::kStackTraceFramesOffset;
    // frameCount comes from the packet, so the reservation is capped by the record's size: a count
    // of 4,000,000,000 in a 400-byte record reserves room for 100 frames.
    trace.frames.reserve(std::min<std::uint32_t>(trace.frameCount, size / 4));
    for (std::uint32_t i = 0; i < trace.frameCount; ++i) {
        // offset is 64 bits wide, so adding a 32-bit name length cannot wrap, and each check comes
        // before the bytes it covers are read.
        if (offset + sizeof(Dll::Api::StackFrameHeader) > size) {
            return false;
        }
        const auto& frame = *reinterpret_cast<const Dll::Api::StackFrameHeader*>(payload + offset);
        offset += sizeof(Dll::Api::StackFrameHeader);
        const std::uint32_t length = frame.NameLength.Get();
        if (offset + length > size) {
            return false;
        }
        StackFrame decoded;
        decoded.narrow = frame.NameIsNarrow.Get() != 0;
        decoded.name.assign(payload + offset, payload + offset + length);
        trace.frames.push_back(std::move(decoded));
        offset += length;
    }
    return true;
}

}  // namespace

std::string_view PacketErrorMessage(PacketError error) noexcept
{
    switch (error) {
    case PacketError::None:
        return "Packet is valid";
    case PacketError::NoPayload:
        return "No payload in message";
    case PacketError::SizeTooLarge:
        return "Packet size too large";
    case PacketError::BadMagic:
        return "Packet header magic invalid";
    case PacketError::UnknownType:
        return "Packet type unknown";
    case PacketError::InvalidStackTrace:
        return "Stack trace record does not fit its packet";
    }
    return "Packet error";
}

PacketError CheckPacketHeader(std::span<const std::byte> body) noexcept
{
    if (body.empty()) {
        return PacketError::NoPayload;
    }
    if (body.size() < kPacketHeaderSize) {
        return PacketError::SizeTooLarge;
    }
    const auto& header = *reinterpret_cast<const PacketHeader*>(body.data());
    // Summed in 64 bits: a DataSize of 0xFFFFFFFF plus 12 would wrap to 11 in 32 bits and pass the
    // check.
    if (std::uint64_t{kPacketHeaderSize} + header.DataSize.Get() > body.size()) {
        return PacketError::SizeTooLarge;
    }
    if (header.Magic.Get() != kPacketMagic) {
        return PacketError::BadMagic;
    }
    return PacketError::None;
}

DecodedPacket DecodePacket(std::span<const std::byte> body)
{
    DecodedPacket packet;
    packet.error = CheckPacketHeader(body);
    if (packet.error != PacketError::None) {
        return packet;
    }
    const auto& header = *reinterpret_cast<const PacketHeader*>(body.data());
    packet.type = header.Type.Get();
    packet.dataSize = header.DataSize.Get();

    const std::uint32_t fixedSize = FixedPayloadSize(packet.type);
    if (fixedSize == 0) {
        packet.error = PacketError::UnknownType;
        return packet;
    }
    // The fixed layout is read whatever dataSize says; bytes the body lacks read as zero.
    const std::byte* bytes = body.data();
    // For a type with 100 fixed bytes, a 20-byte body is copied into 112 bytes, the last 92 of
    // them zero. Moving the packet keeps the vector's heap buffer, so ranges into it stay valid.
    if (body.size() < kPacketHeaderSize + fixedSize) {
        packet.storage_.assign(kPacketHeaderSize + fixedSize, std::byte{0});
        std::memcpy(packet.storage_.data(), body.data(), body.size());
        bytes = packet.storage_.data();
    }
    const std::byte* payload = bytes + kPacketHeaderSize;

    // Turns the run-time type into a compile-time one, so each type gets its own instance of this
    // lambda. On a bad stack trace the return leaves only the lambda, and the packet goes back
    // without a notification.
    VisitPacketType(packet.type, [&](auto tag) {
        constexpr PacketType type = decltype(tag)::value;
        NotificationOf<type> notification;
        if constexpr (type == PacketType::StackTraceInfo) {
            if (!DecodeStackTrace(payload, packet.dataSize, notification)) {
                packet.error = PacketError::InvalidStackTrace;
                return;
            }
        } else {
            using Payload = typename PacketTraits<type>::Payload;
            NotificationOf<type>::Map(*reinterpret_cast<const Payload*>(payload), notification,
                                      FieldReader{});
        }
        packet.notification.emplace(std::in_place_type<NotificationOf<type>>, std::move(notification));
    });
    return packet;
}

}  // namespace Morvane::Kernel::Vardeno::Driver::Api
