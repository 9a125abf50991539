/*
 * Turns a notification into one packet: a header, then a fixed payload structure or, for a stack
 * trace, a record whose length depends on its frames. The form is chosen at compile time from the
 * notification's type. Fixed payloads are filled by the type's Map function with FieldWriter as
 * its visitor, while EncodeStackTrace lays out its record by hand. Both size and zero the buffer
 * before they write into it.
 */
#include "kernel/win/vardeno/sim/NotificationEncoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace Morvane::Platform::DriverSim {

namespace Wire = Morvane::Kernel::Wire;
namespace DllApi = Morvane::Kernel::Vardeno::Dll::Api;

namespace {

// Writes notification fields into payload fields (the visitor of Notification Map functions).
struct FieldWriter {
    // Text that does not fit is refused, not cut; the name serves only the error message.
    template <std::size_t Units>
    void operator()(const char* name, Wire::Utf16Field<Units>& field, const std::u16string& text) const
    {
        if (!field.SetText(text)) {
            throw EncodeError(std::string("Text of field ") + name + " does not fit its " +
                              std::to_string(Units) + " units");
        }
    }

    // The cast also takes enumerations. It checks no range, so a value has to fit T beforehand.
    template <class T, class Value>
    void operator()(const char*, Wire::LittleEndian<T>& field, const Value& value) const
    {
        field.Set(static_cast<T>(value));
    }

    // Offset and size are written as the range states them; neither is worked out from the data.
    void Range(const char*, Wire::U64& offset, Wire::U32& size, Api::DataArea& area,
               const Api::DataRange& range) const
    {
        offset.Set(range.offset);
        size.Set(range.size);
        area.Assign(range.data);
    }
};

// The packet must already be at least a header long. dataSize counts the bytes after the header,
// without the header itself.
void WriteHeader(std::vector<std::byte>& packet, Api::PacketType type, std::uint32_t dataSize)
{
    auto& header = *reinterpret_cast<Api::PacketHeader*>(packet.data());
    header.Magic.Set(Api::kPacketMagic);
    header.Type.Set(static_cast<std::uint32_t>(type));
    header.DataSize.Set(dataSize);
}

void EncodeStackTrace(const Api::StackTraceInfoNotification& trace, std::vector<std::byte>& packet)
{
    std::uint64_t size = DllApi::kStackTraceFramesOffset;
    for (const Api::StackFrame& frame : trace.frames) {
        if (frame.name.size() > std::numeric_limits<std::uint16_t>::max()) {
            throw EncodeError("Stack frame name longer than 65535 bytes");
        }
        size += sizeof(DllApi::StackFrameHeader) + frame.name.size();
    }
    // The frame count goes into 16 bits and the size into 32. Taking off the header size keeps the
    // whole packet, not just the record, within 32 bits.
    if (trace.frames.size() > std::numeric_limits<std::uint16_t>::max() ||
        size > std::numeric_limits<std::uint32_t>::max() - Api::kPacketHeaderSize) {
        throw EncodeError("Stack trace record too large");
    }
    // A trace with few or no frames still gets a record of the fixed size, and what its frames do
    // not fill stays zero.
    size = std::max<std::uint64_t>(size, DllApi::kStackTraceFixedSize);

    packet.assign(Api::kPacketHeaderSize + size, std::byte{0});
    WriteHeader(packet, Api::PacketType::StackTraceInfo, static_cast<std::uint32_t>(size));
    std::byte* record = packet.data() + Api::kPacketHeaderSize;
    auto& head = *reinterpret_cast<DllApi::StackTraceInfo*>(record);
    head.Size.Set(static_cast<std::uint32_t>(size));
    head.Version.Set(trace.version);
    head.FrameCount.Set(static_cast<std::uint16_t>(trace.frames.size()));
    head.ThreadId.Set(trace.threadId);
    head.ProcessId.Set(trace.processId);
    head.Architecture.Set(trace.architecture);
    head.Operation.Set(trace.operation);
    head.Anomaly.Set(trace.anomaly);

    std::size_t offset = DllApi::kStackTraceFramesOffset;
    // This walk must advance exactly as the size loop above did, or entries would run past the
    // buffer. Entries follow each other without padding: a 5-byte name puts the next header 5
    // bytes after the name's start.
    for (const Api::StackFrame& frame : trace.frames) {
        auto& entry = *reinterpret_cast<DllApi::StackFrameHeader*>(record + offset);
        entry.NameLength.Set(static_cast<std::uint16_t>(frame.name.size()));
        entry.NameIsNarrow.Set(frame.narrow ? 1 : 0);
        offset += sizeof(DllApi::StackFrameHeader);
        // An empty name may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (!frame.name.empty()) {
            std::memcpy(record + offset, frame.name.data(), frame.name.size());
        }
        offset += frame.name.size();
    }
}

}  // namespace

std::vector<std::byte> EncodeNotification(const Api::Notification& notification)
{
    std::vector<std::byte> packet;
    EncodeNotification(notification, packet);
    return packet;
}

// A packet can be reused between calls, but not read after an EncodeError: a stack trace throws
// before touching it, an overlong text only once the header is written.
void EncodeNotification(const Api::Notification& notification, std::vector<std::byte>& packet)
{
    std::visit(
        [&packet](const auto& fields) {
            using N = std::decay_t<decltype(fields)>;
            constexpr Api::PacketType type = Api::kPacketTypeOf<N>;
            if constexpr (type == Api::PacketType::StackTraceInfo) {
                EncodeStackTrace(fields, packet);
            } else {
                using Payload = typename Api::PacketTraits<type>::Payload;
                // Clears whatever a reused packet held, so nothing of an earlier notification
                // remains in bytes that Map leaves alone.
                packet.assign(Api::kPacketHeaderSize + sizeof(Payload), std::byte{0});
                WriteHeader(packet, type, static_cast<std::uint32_t>(sizeof(Payload)));
                N::Map(*reinterpret_cast<Payload*>(packet.data() + Api::kPacketHeaderSize), fields,
                       FieldWriter{});
            }
        },
        notification);
}

}  // namespace Morvane::Platform::DriverSim
