/*
 * Checks the packet format from both ends: the kind table, the decoder, the encoder and the reply
 * layouts. Sizes and offsets are spelled out as literal tables, so a shifted field is noticed even
 * if encoder and decoder shift together. Round trips fill whole notifications through each type's
 * Map, while the offset test writes raw bytes and looks up one field by name, again through Map.
 * The other tests build short, oversized or inconsistent bodies by hand. Decoded ranges are spans,
 * so several checks turn on which buffer holds the bytes.
 */
#include "kernel/win/vardeno/dll/NotificationDecoder.h"
#include "kernel/win/vardeno/dll/Packet.h"
#include "kernel/win/vardeno/sim/NotificationEncoder.h"
#include "kernel/win/vardeno/sim/ReplyReader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <variant>
#include <vector>

using namespace Morvane::Kernel::Vardeno::Driver::Api;
using Morvane::Platform::DriverSim::EncodeNotification;
using Morvane::Platform::DriverSim::EncodeError;
using Morvane::Platform::DriverSim::ReadReply;
using Morvane::Platform::DriverSim::DriverReply;
namespace DllApi = Morvane::Kernel::Vardeno::Dll::Api;

namespace {

// The view owns nothing. Decoded ranges may point into the same vector, so it has to stay alive
// and keep its storage while they are read.
std::span<const std::byte> Bytes(const std::vector<std::byte>& bytes)
{
    return std::span<const std::byte>(bytes.data(), bytes.size());
}

// Writes the lowest byte first whatever the host's byte order: 0x89ABCDEF becomes EF CD AB 89. A
// wrong offset makes at() throw and fails the test instead of writing past the vector.
void PutU32(std::vector<std::byte>& bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes.at(offset + i) = static_cast<std::byte>(value >> (8 * i));
    }
}

void PutU64(std::vector<std::byte>& bytes, std::size_t offset, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        bytes.at(offset + i) = static_cast<std::byte>(value >> (8 * i));
    }
}

// bodySize counts the 12 header bytes, and dataSize is written as given without being checked
// against it, so a test can make the two disagree. PacketOf(2, 17, 28) has 16 payload bytes but
// claims 17. Below 12 bytes there is no room for a header and the body stays zero.
std::vector<std::byte> PacketOf(std::uint32_t type, std::uint32_t dataSize, std::size_t bodySize)
{
    std::vector<std::byte> body(bodySize, std::byte{0});
    if (bodySize >= 12) {
        PutU32(body, 0, kPacketMagic);
        PutU32(body, 4, type);
        PutU32(body, 8, dataSize);
    }
    return body;
}

// The kind table as the wire format fixes it.
struct KindRow {
    std::uint32_t type;
    const char* name;
    // Bytes after the header. For StackTraceInfo this is only the minimum: its frames start at 36,
    // so the 42 bytes already take in the first 6 bytes of the frame area.
    std::uint32_t payloadSize;
    // Bytes after the reply's own header; 4 is a status alone.
    std::uint32_t replySize;
};
constexpr KindRow kKinds[] = {
    {1, "FileWrite", 74793, 4},          {2, "ProcessCreate", 16, 4},
    {3, "ProcessDelete", 8, 4},          {4, "ProcessAccess", 16, 8},
    {5, "ThreadAccess", 16, 8},          {6, "FileAccess", 66576, 12},
    {7, "RegistryKeyCreate", 65548, 8},  {8, "RegistryKeyOpen", 65548, 8},
    {9, "RegistryKeyDelete", 65544, 8},  {10, "RegistryKeyRename", 66064, 8},
    {11, "FileRead", 66576, 4},          {12, "FileRestore", 133132, 4},
    {13, "FileRename", 132112, 4},       {14, "FileDelete", 70689, 4},
    {15, "FileOverwrite", 70684, 4},     {16, "PhysicalDiskAccess", 1048, 8},
    {17, "PhysicalDiskScsiAccess", 1048, 8}, {18, "RegistryKeySetValue", 66072, 8},
    {19, "RegistryKeyDeleteValue", 66064, 8}, {20, "MappedFileChange", 74788, 4},
    {21, "StackTraceInfo", 42, 8},       {22, "FileTruncate", 70696, 4},
    {23, "FileReplace", 136221, 4},      {24, "DirectVolumeWrite", 1048, 8},
    {25, "FileCreate", 66576, 4},        {26, "RemoteThreadCreate", 24, 4},
};

TEST(PacketKinds, EveryTypeHasItsPayloadAndReplySize)
{
    for (const KindRow& row : kKinds) {
        SCOPED_TRACE(row.name);
        const auto kind = FindPacketKind(row.type);
        ASSERT_TRUE(kind.has_value());
        EXPECT_EQ(kind->name, row.name);
        EXPECT_EQ(kind->payloadSize, row.payloadSize);
        EXPECT_EQ(kind->replyPayloadSize, row.replySize);
    }
    // Types outside 1 to 26 have no kind, but their reply size is still 4, which lets a bare
    // status be sent back and read for them.
    for (std::uint32_t type : {0u, 27u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(FindPacketKind(type).has_value());
        EXPECT_EQ(ReplyPayloadSizeOf(type), 4u);
    }
}

// A pool of distinct bytes that sample ranges point into.
const std::array<std::byte, 8192>& Pool()
{
    // Built on first use and kept until the program ends, so the spans that samples hold into it
    // stay valid however the samples are copied.
    static const auto pool = [] {
        std::array<std::byte, 8192> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Gives 3, 10, 17 and so on. As 7 is odd, the values repeat only after 256 bytes, so a
            // range read from a slightly wrong start shows different content.
            bytes[i] = static_cast<std::byte>((i * 7 + 3) & 0xFF);
        }
        return bytes;
    }();
    return pool;
}

// Gives every field of a notification its own value: the n-th field gets n in some form.
struct SampleFiller {
    // Shared by plain fields and ranges, so no two of them get the same number. Each Sample call
    // uses a new filler and starts again at 1.
    unsigned next = 1;

    template <class Field, class Value>
    void operator()(const char* name, const Field&, Value& value)
    {
        if constexpr (std::is_same_v<Value, std::u16string>) {
            const std::string text = std::string("\\") + name + "\\" + std::to_string(next++);
            value.assign(text.begin(), text.end());
        } else {
            // Repeats the number in each byte and cuts it to the field's width: field 2 gets
            // 0x02020202 in 32 bits and 0x02 in 8. Neighbouring fields that were swapped or
            // overlapped would no longer compare equal.
            value = static_cast<Value>(0x0101010101010101ull * next++);
        }
    }
    // Range number 5 gets offset 0x1000000005, size 500 and the pool bytes from 5 on. The offset
    // needs more than 32 bits, so a cut to 32 would show. The size has to stay within 4096, or
    // decoding would shorten it and the round trip would fail, which allows numbers up to 40.
    template <class Offset, class Size, class Area>
    void Range(const char*, const Offset&, const Size&, const Area&, DataRange& range)
    {
        range.offset = 0x1000000000ull + next;
        range.size = 100 * next;
        range.data = std::span<const std::byte>(Pool().data() + next, range.size);
        ++next;
    }
};

template <class N>
N Sample()
{
    N notification;
    // Frames vary in number and length, so this kind is filled by hand instead of through Map.
    if constexpr (std::is_same_v<N, StackTraceInfoNotification>) {
        notification.version = 3;
        notification.threadId = 0x1234;
        notification.processId = 0x5678;
        notification.architecture = 1;
        notification.operation = 7;
        notification.anomaly = 2;
        const std::string narrow = "C:\\Windows\\System32\\ntdll.dll";
        const std::u16string wide = u"C:\\Program Files\\app\\app.exe";
        StackFrame first{true, {}};
        for (char c : narrow) {
            first.name.push_back(static_cast<std::byte>(c));
        }
        StackFrame second{false, {}};
        // Frame names are raw bytes, so each UTF-16 unit is stored low byte first and the 28
        // characters become 56 bytes.
        for (char16_t c : wide) {
            second.name.push_back(static_cast<std::byte>(c & 0xFF));
            second.name.push_back(static_cast<std::byte>(c >> 8));
        }
        // The last frame has no name, which checks that a bare 4-byte head at the very end of the
        // record is kept.
        notification.frames = {first, second, StackFrame{true, {}}};
    } else {
        using Payload = typename PacketTraits<kPacketTypeOf<N>>::Payload;
        // Map walks payload fields and notification fields together, so it needs a payload even
        // though the filler leaves it alone. It goes on the heap because the largest layout takes
        // 136221 bytes.
        auto payload = std::make_unique<Payload>();
        N::Map(*payload, notification, SampleFiller{});
    }
    return notification;
}

// Makes one sample for each index, with the variant's alternative at that index as its type.
template <std::size_t... I>
std::vector<Notification> AllSamples(std::index_sequence<I...>)
{
    return {Notification(Sample<std::variant_alternative_t<I, Notification>>())...};
}

// A round trip can't notice a field that both sides put in the same wrong place;
// EachFieldIsReadFromItsOffset covers that.
TEST(NotificationPackets, EncodingThenDecodingGivesBackEveryField)
{
    for (const Notification& sample : AllSamples(std::make_index_sequence<kLastPacketType>{})) {
        const auto type = static_cast<std::uint32_t>(TypeOf(sample));
        SCOPED_TRACE(std::string(FindPacketKind(type)->name));
        const std::vector<std::byte> packet = EncodeNotification(sample);

        // Header: VdPm stored as 6D 50 64 56, the type, and the payload size that follows.
        ASSERT_GE(packet.size(), 12u);
        EXPECT_EQ(packet[0], std::byte{0x6D});
        EXPECT_EQ(packet[1], std::byte{0x50});
        EXPECT_EQ(packet[2], std::byte{0x64});
        EXPECT_EQ(packet[3], std::byte{0x56});
        // A stack trace has no fixed length: 36 bytes before the frames, then a 4-byte head and
        // the name for each. With names of 29, 56 and 0 bytes that is 36 + 33 + 60 + 4 = 133.
        const std::uint32_t expectedSize =
            type == 21 ? 36 + (4 + 29) + (4 + 56) + 4 : FindPacketKind(type)->payloadSize;
        EXPECT_EQ(packet.size(), 12u + expectedSize);

        const DecodedPacket decoded = DecodePacket(Bytes(packet));
        ASSERT_EQ(decoded.error, PacketError::None);
        EXPECT_EQ(decoded.type, type);
        EXPECT_EQ(decoded.dataSize, expectedSize);
        ASSERT_TRUE(decoded.notification.has_value());
        EXPECT_EQ(decoded.notification->index(), sample.index());
        EXPECT_TRUE(*decoded.notification == sample);
    }
}

// Reads one named field of a decoded notification as a number or a text.
struct NamedField {
    // A range answers to two names, its own followed by Offset or Size, so the range Change is
    // asked for as ChangeOffset or ChangeSize.
    std::string wanted;
    std::uint64_t number = 0;
    std::u16string text;
    // Tells a name that matched nothing from a field whose value is zero.
    bool found = false;

    template <class Field, class Value>
    void operator()(const char* name, const Field&, const Value& value)
    {
        if (wanted != name) {
            return;
        }
        found = true;
        if constexpr (std::is_same_v<Value, std::u16string>) {
            text = value;
        } else {
            number = value;
        }
    }
    template <class Offset, class Size, class Area>
    void Range(const char* name, const Offset&, const Size&, const Area&, const DataRange& range)
    {
        if (wanted == std::string(name) + "Offset") {
            found = true;
            number = range.offset;
        } else if (wanted == std::string(name) + "Size") {
            found = true;
            number = range.size;
        }
    }
};

// Tries N against the type the variant holds and recurses into Rest until one matches. The result
// is false when the list runs out or the matching type has no field of that name.
template <class N, class... Rest>
bool ReadNamed(const Notification& notification, NamedField& field)
{
    if (const N* fields = std::get_if<N>(&notification)) {
        // Stack traces aren't walked through Map here, so a lookup in one leaves found as false.
        if constexpr (!std::is_same_v<N, StackTraceInfoNotification>) {
            using Payload = typename PacketTraits<kPacketTypeOf<N>>::Payload;
            // A blank payload that only gives Map something to pair the fields with; the values
            // come from the notification.
            auto payload = std::make_unique<Payload>();
            N::Map(*payload, *fields, field);
        }
        return field.found;
    }
    if constexpr (sizeof...(Rest) > 0) {
        return ReadNamed<Rest...>(notification, field);
    } else {
        return false;
    }
}

// The pointer is there only so that the compiler can deduce the variant's alternatives from its
// type. It is never read, and callers pass null.
template <class... N>
bool ReadNamedIn(const Notification& notification, NamedField& field, std::variant<N...>*)
{
    return ReadNamed<N...>(notification, field);
}

// A range size is read as given up to 4096 (larger ones are cut), so it gets a smaller value.
enum class Width { U8, U32, RangeSize, U64, Text };

// Where each field lies in its payload, as the wire format places it.
struct FieldRow {
    std::uint32_t type;
    const char* field;
    // Counted from the payload's start, so a position in the packet is 12 higher. Range areas have
    // no row, but the gaps show them: in FileWrite, ChangeSize at 66580 is followed by 4096 bytes
    // from 66584, and the past area runs from 70680 to PastRangeOffset at 74776.
    std::uint32_t offset;
    Width width;
};
// clang-format off
constexpr FieldRow kFields[] = {
    {1, "VolumeName", 0, Width::Text}, {1, "Path", 1024, Width::Text}, {1, "Modifier", 66560, Width::U32},
    {1, "Id", 66564, Width::U64}, {1, "ChangeOffset", 66572, Width::U64}, {1, "ChangeSize", 66580, Width::RangeSize},
    {1, "PastRangeOffset", 74776, Width::U64}, {1, "PastRangeSize", 74784, Width::RangeSize},
    {1, "Paging", 74788, Width::U8}, {1, "OperationFlags", 74789, Width::U32},
    {2, "ProcessId", 0, Width::U64}, {2, "ParentProcessId", 8, Width::U64},
    {3, "ProcessId", 0, Width::U64},
    {4, "ProcessId", 0, Width::U64}, {4, "TargetProcessId", 8, Width::U32}, {4, "DesiredAccess", 12, Width::U32},
    {5, "ProcessId", 0, Width::U64}, {5, "TargetThreadId", 8, Width::U32}, {5, "DesiredAccess", 12, Width::U32},
    {6, "VolumeName", 0, Width::Text}, {6, "Path", 1024, Width::Text}, {6, "ProcessId", 66560, Width::U64},
    {6, "DesiredAccess", 66568, Width::U32}, {6, "Disposition", 66572, Width::U32},
    {7, "KeyPath", 0, Width::Text}, {7, "ProcessId", 65536, Width::U64}, {7, "DesiredAccess", 65544, Width::U32},
    {8, "KeyPath", 0, Width::Text}, {8, "ProcessId", 65536, Width::U64}, {8, "DesiredAccess", 65544, Width::U32},
    {9, "KeyPath", 0, Width::Text}, {9, "ProcessId", 65536, Width::U64},
    {10, "KeyPath", 0, Width::Text}, {10, "NewName", 65536, Width::Text}, {10, "ProcessId", 66056, Width::U64},
    {11, "VolumeName", 0, Width::Text}, {11, "Path", 1024, Width::Text}, {11, "Modifier", 66560, Width::U32},
    {11, "Id", 66564, Width::U64}, {11, "OperationFlags", 66572, Width::U32},
    {12, "VolumeName", 0, Width::Text}, {12, "Path", 1024, Width::Text},
    {12, "RestoredVolumeName", 66560, Width::Text}, {12, "RestoredPath", 67584, Width::Text},
    {12, "ProcessId", 133120, Width::U64}, {12, "Result", 133128, Width::U32},
    {13, "VolumeName", 0, Width::Text}, {13, "OldPath", 1024, Width::Text}, {13, "NewPath", 66560, Width::Text},
    {13, "Modifier", 132096, Width::U32}, {13, "Id", 132100, Width::U64}, {13, "OperationFlags", 132108, Width::U32},
    {14, "VolumeName", 0, Width::Text}, {14, "Path", 1024, Width::Text}, {14, "Modifier", 66560, Width::U32},
    {14, "Id", 66564, Width::U64}, {14, "PastRangeOffset", 70668, Width::U64}, {14, "PastRangeSize", 70676, Width::RangeSize},
    {14, "DeleteType", 70680, Width::U32}, {14, "FullRead", 70684, Width::U8}, {14, "OperationFlags", 70685, Width::U32},
    {15, "VolumeName", 0, Width::Text}, {15, "Path", 1024, Width::Text}, {15, "Modifier", 66560, Width::U32},
    {15, "Id", 66564, Width::U64}, {15, "PastRangeOffset", 70668, Width::U64}, {15, "PastRangeSize", 70676, Width::RangeSize},
    {15, "OperationFlags", 70680, Width::U32},
    {16, "DriveName", 0, Width::Text}, {16, "ProcessId", 1024, Width::U64}, {16, "Offset", 1032, Width::U64},
    {16, "Size", 1040, Width::U32}, {16, "OperationFlags", 1044, Width::U32},
    {17, "DriveName", 0, Width::Text}, {17, "ProcessId", 1024, Width::U64}, {17, "Offset", 1032, Width::U64},
    {17, "Size", 1040, Width::U32}, {17, "OperationFlags", 1044, Width::U32},
    {18, "KeyPath", 0, Width::Text}, {18, "ValueName", 65536, Width::Text}, {18, "ProcessId", 66056, Width::U64},
    {18, "ValueType", 66064, Width::U32}, {18, "DataSize", 66068, Width::U32},
    {19, "KeyPath", 0, Width::Text}, {19, "ValueName", 65536, Width::Text}, {19, "ProcessId", 66056, Width::U64},
    {20, "VolumeName", 0, Width::Text}, {20, "Path", 1024, Width::Text}, {20, "ProcessId", 66560, Width::U64},
    {20, "ChangeOffset", 66568, Width::U64}, {20, "ChangeSize", 66576, Width::RangeSize},
    {20, "PastRangeOffset", 74772, Width::U64}, {20, "PastRangeSize", 74780, Width::RangeSize},
    {20, "OperationFlags", 74784, Width::U32},
    {22, "VolumeName", 0, Width::Text}, {22, "Path", 1024, Width::Text}, {22, "Modifier", 66560, Width::U32},
    {22, "Id", 66564, Width::U64}, {22, "NewSize", 66572, Width::U64}, {22, "TruncateType", 66580, Width::U32},
    {22, "PastRangeOffset", 70680, Width::U64}, {22, "PastRangeSize", 70688, Width::RangeSize},
    {22, "OperationFlags", 70692, Width::U32},
    {23, "VolumeName", 0, Width::Text}, {23, "SourcePath", 1024, Width::Text},
    {23, "DestinationPath", 66560, Width::Text}, {23, "Modifier", 132096, Width::U32}, {23, "Id", 132100, Width::U64},
    {23, "PastRangeOffset", 136204, Width::U64}, {23, "PastRangeSize", 136212, Width::RangeSize},
    {23, "FullRead", 136216, Width::U8}, {23, "OperationFlags", 136217, Width::U32},
    {24, "VolumeName", 0, Width::Text}, {24, "ProcessId", 1024, Width::U64}, {24, "Offset", 1032, Width::U64},
    {24, "Size", 1040, Width::U32}, {24, "OperationFlags", 1044, Width::U32},
    {25, "VolumeName", 0, Width::Text}, {25, "Path", 1024, Width::Text}, {25, "Modifier", 66560, Width::U32},
    {25, "Id", 66564, Width::U64}, {25, "OperationFlags", 66572, Width::U32},
    {26, "SourceProcessId", 0, Width::U64}, {26, "TargetProcessId", 8, Width::U64},
    {26, "ThreadId", 16, Width::U32}, {26, "Flags", 20, Width::U32},
};
// clang-format on

TEST(NotificationPackets, EachFieldIsReadFromItsOffset)
{
    for (const FieldRow& row : kFields) {
        SCOPED_TRACE(std::string(FindPacketKind(row.type)->name) + "." + row.field);
        const std::uint32_t payloadSize = FindPacketKind(row.type)->payloadSize;
        // All bytes after the header are zero except the field under test, so a read from the
        // wrong offset gives zero or only part of the value.
        std::vector<std::byte> body = PacketOf(row.type, payloadSize, 12 + payloadSize);
        const std::size_t at = 12 + row.offset;
        std::uint64_t expected = 0;
        switch (row.width) {
        case Width::U8:
            body.at(at) = std::byte{0x9C};
            expected = 0x9C;
            break;
        case Width::U32:
            // The four bytes all differ, so a shift by one byte or a swapped byte order changes
            // the number.
            PutU32(body, at, 0x89ABCDEF);
            expected = 0x89ABCDEF;
            break;
        case Width::RangeSize:
            // 0xFED is 4077, just under the 4096 at which sizes are cut.
            PutU32(body, at, 0xFED);
            expected = 0xFED;
            break;
        case Width::U64:
            PutU64(body, at, 0x0123456789ABCDEFull);
            expected = 0x0123456789ABCDEFull;
            break;
        case Width::Text:
            // The first unit uses only its low byte and the second uses both, 3B then 04, which
            // also pins the byte order. The zeros that follow end the text.
            body.at(at) = std::byte{'Q'};
            body.at(at + 2) = std::byte{0x3B};
            body.at(at + 3) = std::byte{0x04};  // U+043B
            break;
        }
        const DecodedPacket decoded = DecodePacket(Bytes(body));
        ASSERT_EQ(decoded.error, PacketError::None);
        NamedField field;
        field.wanted = row.field;
        ASSERT_TRUE(ReadNamedIn(*decoded.notification, field, static_cast<Notification*>(nullptr)));
        if (row.width == Width::Text) {
            EXPECT_EQ(field.text, u"Q\u043B");
        } else {
            EXPECT_EQ(field.number, expected);
        }
    }
}

TEST(NotificationPackets, RangesCarryTheirOwnDataAreasAndAreCutAt4096)
{
    std::vector<std::byte> body = PacketOf(1, 10, 12 + 74793);  // dataSize 10: still read whole
    PutU32(body, 12 + 66580, 3);
    body.at(12 + 66584) = std::byte{0xC1};
    // A declared size of 70000 is far over the area's 4096 bytes. The marks go on the first and
    // the last byte that remain after the cut, so a span one byte short or shifted would miss one.
    PutU32(body, 12 + 74784, 70000);
    body.at(12 + 70680) = std::byte{0xD2};
    body.at(12 + 70680 + 4095) = std::byte{0xD3};

    const DecodedPacket decoded = DecodePacket(Bytes(body));
    ASSERT_EQ(decoded.error, PacketError::None);
    const auto& write = std::get<FileWriteNotification>(*decoded.notification);
    ASSERT_EQ(write.change.size, 3u);
    // This body covers the whole layout, so it is read in place: the span points into body itself
    // and is valid only as long as body is.
    EXPECT_EQ(write.change.data.data(), body.data() + 12 + 66584);
    EXPECT_EQ(write.change.data.size(), 3u);
    EXPECT_EQ(write.pastRange.size, 4096u);
    ASSERT_EQ(write.pastRange.data.size(), 4096u);
    EXPECT_EQ(write.pastRange.data.front(), std::byte{0xD2});
    EXPECT_EQ(write.pastRange.data.back(), std::byte{0xD3});
}

TEST(NotificationPackets, HeaderChecksComeInOrder)
{
    struct Case {
        const char* name;
        std::vector<std::byte> body;
        PacketError error;
    };
    std::vector<std::byte> badMagic = PacketOf(2, 16, 28);
    badMagic[0] = std::byte{0x56};
    // Both wrong at once: it claims 100 bytes where 16 follow, and its magic is spoiled. The error
    // reported shows which check runs first.
    std::vector<std::byte> shortAndBadMagic = PacketOf(2, 100, 28);
    shortAndBadMagic[0] = std::byte{0};
    // ProcessCreate has a 16-byte payload, so 28 bytes make a full packet. The claim of 0xFFFFFFFF
    // guards the size sum: adding 12 in 32 bits would wrap to 11 and seem to fit into 28.
    const Case cases[] = {
        {"empty body", {}, PacketError::NoPayload},
        {"shorter than a header", std::vector<std::byte>(11, std::byte{0}), PacketError::SizeTooLarge},
        {"dataSize beyond the body", PacketOf(2, 17, 28), PacketError::SizeTooLarge},
        {"dataSize near 2^32", PacketOf(2, 0xFFFFFFFF, 28), PacketError::SizeTooLarge},
        {"size checked before magic", shortAndBadMagic, PacketError::SizeTooLarge},
        {"bad magic", badMagic, PacketError::BadMagic},
        {"header only", PacketOf(2, 0, 12), PacketError::None},
        {"extra bytes beyond dataSize", PacketOf(2, 16, 40), PacketError::None},
        {"type 0", PacketOf(0, 0, 12), PacketError::UnknownType},
        {"type 27", PacketOf(27, 0, 12), PacketError::UnknownType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The header check doesn't look at the type, so types 0 and 27 pass here and fail only in
        // DecodePacket, with UnknownType.
        EXPECT_EQ(CheckPacketHeader(Bytes(c.body)), IsHeaderError(c.error) ? c.error : PacketError::None);
        const DecodedPacket decoded = DecodePacket(Bytes(c.body));
        EXPECT_EQ(decoded.error, c.error);
        EXPECT_EQ(decoded.notification.has_value(), c.error == PacketError::None);
    }
    EXPECT_EQ(PacketErrorMessage(PacketError::NoPayload), "No payload in message");
    EXPECT_EQ(PacketErrorMessage(PacketError::SizeTooLarge), "Packet size too large");
    EXPECT_EQ(PacketErrorMessage(PacketError::BadMagic), "Packet header magic invalid");
}

TEST(NotificationPackets, ShortBodiesReadAsZeroBeyondTheirEnd)
{
    // A 12-byte FileReplace packet: its whole 136221-byte layout reads as zero.
    std::vector<std::byte> body = PacketOf(23, 0, 12);
    DecodedPacket decoded = DecodePacket(Bytes(body));
    ASSERT_EQ(decoded.error, PacketError::None);
    EXPECT_TRUE(std::get<FileReplaceNotification>(*decoded.notification) == FileReplaceNotification{});

    // Spans into the decoder's own copy survive moving the result.
    std::vector<std::byte> write = PacketOf(1, 66600, 12 + 66600);
    // The body stops at 66600, short of the full 74793 bytes, so the decoder has to work on a
    // padded copy. The 8 data bytes from 66584 to 66592 still lie within what was sent.
    PutU32(write, 12 + 66580, 8);
    write.at(12 + 66584) = std::byte{0x77};
    DecodedPacket moved = std::move(decoded);
    moved = DecodePacket(Bytes(write));
    // Wiping the source proves that the span doesn't point into it: 0x77 can now come only from
    // the copy held by the moved result.
    write.assign(write.size(), std::byte{0});
    const auto& change = std::get<FileWriteNotification>(*moved.notification).change;
    ASSERT_EQ(change.data.size(), 8u);
    EXPECT_EQ(change.data[0], std::byte{0x77});
}

TEST(NotificationPackets, TextsEndAtTheirFirstNulOrTheirField)
{
    std::vector<std::byte> body = PacketOf(9, 65544, 12 + 65544);
    // Sets the low byte of each unit and fills all 65536 bytes of the key path, leaving no nul.
    // The text must then stop at 32768 units and not run on into the process id behind it.
    for (std::size_t i = 0; i < 32768; ++i) {
        body.at(12 + 2 * i) = std::byte{'k'};
    }
    DecodedPacket decoded = DecodePacket(Bytes(body));
    EXPECT_EQ(std::get<RegistryKeyDeleteNotification>(*decoded.notification).keyPath.size(), 32768u);

    // Zeroing the low byte of unit 5 makes it a nul, since its high byte was never set, and the
    // first five units remain.
    body.at(12 + 2 * 5) = std::byte{0};
    decoded = DecodePacket(Bytes(body));
    EXPECT_EQ(std::get<RegistryKeyDeleteNotification>(*decoded.notification).keyPath, u"kkkkk");
}

TEST(NotificationPackets, StackTraceRecordsMustFitTheirPacket)
{
    struct Case {
        const char* name;
        std::uint32_t size;      // the record's Size
        std::uint32_t dataSize;  // the header's dataSize
        std::uint16_t frameCount;
        std::uint16_t firstNameLength;
        bool accepted;
    };
    // Frames start at 36 and each has a 4-byte head, so a record of 100 leaves 60 bytes for one
    // name; 61 is refused. With Size 42, a 2-byte name ends the first frame exactly at 42 and
    // leaves no room for a second head. In the last case the first frame ends at 60, and the
    // remaining 40 bytes hold only 10 empty frames of the 19 still declared, although the packet
    // itself goes on to 200.
    const Case cases[] = {
        {"Size 41", 41, 100, 0, 0, false},
        {"Size 100, dataSize 99", 100, 99, 0, 0, false},
        {"Size 100, dataSize 100", 100, 100, 0, 0, true},
        {"Size 42, dataSize below 42", 42, 20, 0, 0, true},
        {"Size 43, dataSize below 42", 43, 20, 0, 0, false},
        {"Size 0", 0, 100, 0, 0, false},
        {"frame inside the record", 100, 100, 1, 10, true},
        {"frame ending at the record's end", 100, 100, 1, 60, true},
        {"frame name past the record", 100, 100, 1, 61, false},
        {"frame head past the record", 42, 42, 2, 2, false},
        {"more frames declared than fit", 100, 200, 20, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At least 42 payload bytes are allocated even when dataSize says 20, so the writes below
        // stay in range and the declared size alone is what varies.
        std::vector<std::byte> body = PacketOf(21, c.dataSize, 12 + std::max(c.dataSize, 42u));
        PutU32(body, 12, c.size);
        body.at(12 + 6) = static_cast<std::byte>(c.frameCount);
        body.at(12 + 36) = static_cast<std::byte>(c.firstNameLength);
        // Later frames, if any, have names of 0 bytes.
        const DecodedPacket decoded = DecodePacket(Bytes(body));
        EXPECT_EQ(decoded.error, c.accepted ? PacketError::None : PacketError::InvalidStackTrace);
        if (c.accepted) {
            const auto& trace = std::get<StackTraceInfoNotification>(*decoded.notification);
            // The record is as long as its own Size, not dataSize: with Size 42 and dataSize 20 it
            // still has 42 bytes.
            EXPECT_EQ(trace.record.size(), c.size);
            EXPECT_EQ(trace.frames.size(), c.frameCount);
        }
    }
}

TEST(NotificationPackets, TooLongTextsAreNotEncoded)
{
    FileOpenNotification fields;
    // The path field has room for 32768 units, yet the encoder takes at most 32767. The decoder is
    // more lenient and reads a full field that has no nul.
    fields.path.assign(32768, u'a');
    EXPECT_THROW(EncodeNotification(Notification(FileReadNotification{fields})), EncodeError);
    fields.path.resize(32767);
    EXPECT_NO_THROW(EncodeNotification(Notification(FileReadNotification{fields})));
}

TEST(PacketReplies, RepliesCarryTypeZeroAndTheirPayloadSize)
{
    TypedPacket<PacketFileAccessReply> reply;
    // 12 header bytes plus three 32-bit values: status, granted access and decision.
    EXPECT_EQ(reply.GetSize(), 24u);
    EXPECT_EQ(reply.Header().Magic.Get(), kPacketMagic);
    EXPECT_EQ(reply.Header().Type.Get(), 0u);
    EXPECT_EQ(reply.Header().DataSize.Get(), 12u);
    reply.GetWritablePayload().Status.Set(0);
    reply.GetWritablePayload().GrantedAccess.Set(0x120089);
    reply.GetWritablePayload().Decision.Set(kDecisionRestrict);

    const std::span<const std::byte> bytes(reply.GetPacket(), reply.GetSize());
    EXPECT_EQ(ReadReply(6, bytes), (DriverReply{0, 0x120089, 2, 0}));
    EXPECT_FALSE(ReadReply(4, bytes).has_value());  // a process access reply is 20 bytes
    // One byte short of the 24 that a file access reply takes.
    EXPECT_FALSE(ReadReply(6, bytes.first(23)).has_value());

    TypedPacket<PacketReply> unknown;
    unknown.GetWritablePayload().Status.Set(1);
    // Type 27 has no kind, so its reply is read as a bare status, 12 + 4 = 16 bytes.
    EXPECT_EQ(ReadReply(27, std::span<const std::byte>(unknown.GetPacket(), 16)), (DriverReply{1, 0, 0, 0}));

    TypedPacket<PacketStackTraceInfoReply> notAReply(5);
    // 20 bytes is the right length for type 21, 12 + 8, so the size isn't what gets this packet
    // refused. The difference from the replies above is the 5 given to its constructor.
    EXPECT_FALSE(ReadReply(21, std::span<const std::byte>(notAReply.GetPacket(), 20)).has_value());
}

TEST(PacketReplies, HasPayloadBeyondComparesWithTheFixedSize)
{
    struct Case {
        std::uint32_t dataSize;
        std::uint32_t n;
        bool holds;
    };
    // The fixed part is 42 bytes, so dataSize 100 leaves 58 beyond it and 59 is too many. A
    // dataSize below 42 counts as nothing beyond: 41 holds for 0 but not for 1, where a plain
    // unsigned 41 - 42 would wrap to a huge number and let 1 through.
    const Case cases[] = {{0, 0, true},   {41, 0, true},  {41, 1, false}, {42, 0, true},
                          {42, 1, false}, {100, 58, true}, {100, 59, false}};
    std::vector<std::byte> body(12 + 200, std::byte{0});
    // The wrapper looks at body without copying it, so each new dataSize written in the loop is
    // seen at once.
    TypedPacketWrapper<DllApi::StackTraceInfo> packet(body.data());
    for (const Case& c : cases) {
        PutU32(body, 8, c.dataSize);
        EXPECT_EQ(packet.HasPayloadBeyond(c.n), c.holds) << c.dataSize << " " << c.n;
    }
}

}  // namespace
