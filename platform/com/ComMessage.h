#pragma once

// The messages of the local-RPC stand-in for COM. One message is one packet of a SOCK_SEQPACKET
// connection; a connection carries one object:
//
//   client                                   server
//   Activate(clsid, iid)               ->    Reply(hresult)         the object exists on success
//   Call(slot, arguments)              ->    Reply(hresult, outs)   any number of times
//   Release                            ->    (connection closed)    as does a dropped connection
//
// Every number is little-endian. A message starts with the magic "VCOM" and its kind (one byte).
// Values are tagged: a null pointer, 32- and 64-bit integers, BSTRs as nullable UTF-16 texts,
// GUIDs (16 bytes), a pointer to a GUID to be filled, and records carried by value field by field.

#include "platform/com/ComTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Morvane::Platform::Com {

// The largest message: a path of 32767 UTF-16 units fits many times over.
inline constexpr std::size_t kMaxMessageSize = 256 * 1024;
// Records inside records are allowed to this depth.
inline constexpr std::size_t kMaxRecordDepth = 4;

struct Value {
    enum class Kind : std::uint8_t {
        Null = 0,         // a null pointer
        Int32 = 1,
        Int64 = 2,
        Bstr = 3,         // text: nullopt is a null BSTR
        Guid = 4,         // guid
        GuidPointer = 5,  // a pointer to a GUID that the server fills (it comes back as an out value)
        Record = 6,       // fields
    };

    Kind kind = Kind::Null;
    std::int64_t number = 0;
    std::optional<std::u16string> text;
    ComGuid guid;
    std::vector<Value> fields;

    static Value Int32(std::int32_t value);
    static Value Int64(std::int64_t value);
    static Value Bstr(std::optional<std::u16string> value);
    static Value Guid(const ComGuid& value);
    static Value GuidPointer();
    static Value Null();
    static Value Record(std::vector<Value> fields);

    bool operator==(const Value&) const = default;
};

enum class MessageKind : std::uint8_t {
    Activate = 1,
    Call = 2,
    Release = 3,
    Reply = 4,
};

struct Message {
    MessageKind kind = MessageKind::Reply;
    ComGuid clsid;                // Activate
    ComGuid iid;                  // Activate
    std::uint32_t slot = 0;       // Call
    std::uint32_t hresult = 0;    // Reply
    std::vector<Value> values;    // Call: the arguments; Reply: the out values

    bool operator==(const Message&) const = default;
};

std::vector<std::uint8_t> EncodeMessage(const Message& message);
// Nothing for bytes that are not exactly one well-formed message (wrong magic or kind, a value
// that runs past the end, records nested too deep, bytes left over).
std::optional<Message> DecodeMessage(std::span<const std::uint8_t> bytes);

}  // namespace Morvane::Platform::Com
