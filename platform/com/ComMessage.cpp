/*
 * Turns a message into the bytes of one packet and back. EncodeMessage drives a Writer that
 * appends to a buffer; DecodeMessage drives a Reader that moves a position through a borrowed span
 * and answers false at the first thing that does not fit. Both sides use the same tags and field
 * order, so a layout change on one side needs its match on the other. The reader holds counts
 * against the bytes left before it sizes memory by them.
 */
#include "platform/com/ComMessage.h"

#include <cstring>

namespace Morvane::Platform::Com {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'C', 'O', 'M'};

class Writer {
public:
    void Bytes(const void* data, std::size_t size)
    {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), begin, begin + size);
    }
    void U8(std::uint8_t value) { out_.push_back(value); }
    void U32(std::uint32_t value)
    {
        // Lowest byte first on any host: 0x80040154 goes out as 54 01 04 80.
        for (int i = 0; i < 4; ++i) {
            out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    void U64(std::uint64_t value)
    {
        U32(static_cast<std::uint32_t>(value));
        U32(static_cast<std::uint32_t>(value >> 32));
    }
    // Writes the tag byte, then what that kind carries: Int32(5) becomes 01 05 00 00 00, while
    // Null and GuidPointer are the tag alone. A record recurses through PutAll.
    void Put(const Value& value)
    {
        U8(static_cast<std::uint8_t>(value.kind));
        switch (value.kind) {
        case Value::Kind::Null:
        case Value::Kind::GuidPointer:
            break;
        case Value::Kind::Int32:
            U32(static_cast<std::uint32_t>(value.number));
            break;
        case Value::Kind::Int64:
            U64(static_cast<std::uint64_t>(value.number));
            break;
        case Value::Kind::Bstr:
            // The presence byte tells a null BSTR from an empty one: null is 03 00, empty is 03 01
            // 00 00 00 00.
            U8(value.text ? 1 : 0);
            if (value.text) {
                // The length counts UTF-16 units, not bytes: "A" is 03 01, then 01 00 00 00, then
                // 41 00.
                U32(static_cast<std::uint32_t>(value.text->size()));
                for (const char16_t unit : *value.text) {
                    U8(static_cast<std::uint8_t>(unit));
                    U8(static_cast<std::uint8_t>(unit >> 8));
                }
            }
            break;
        case Value::Kind::Guid:
            Bytes(value.guid.bytes.data(), value.guid.bytes.size());
            break;
        case Value::Kind::Record:
            PutAll(value.fields);
            break;
        }
    }
    void PutAll(const std::vector<Value>& values)
    {
        U32(static_cast<std::uint32_t>(values.size()));
        for (const Value& value : values) {
            Put(value);
        }
    }
    // Moves the buffer out, so this must be the last call on the writer.
    std::vector<std::uint8_t> Take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

// Reads from bytes it does not own, which must outlive it. position_ never exceeds the size of the
// span, and the subtractions in the bounds checks depend on that.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool AtEnd() const { return position_ == bytes_.size(); }
    bool Bytes(void* data, std::size_t size)
    {
        // Compares with the bytes left because position_ + size could wrap for a huge size. On
        // failure nothing is consumed.
        if (bytes_.size() - position_ < size) {
            return false;
        }
        std::memcpy(data, bytes_.data() + position_, size);
        position_ += size;
        return true;
    }
    bool U8(std::uint8_t& value) { return Bytes(&value, 1); }
    bool U32(std::uint32_t& value)
    {
        std::uint8_t raw[4];
        if (!Bytes(raw, 4)) {
            return false;
        }
        // The top byte is widened to unsigned before the shift; as an int, a value from 0x80 up
        // would run into the sign bit.
        value = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<std::uint32_t>(raw[3]) << 24);
        return true;
    }
    bool U64(std::uint64_t& value)
    {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        if (!U32(low) || !U32(high)) {
            return false;
        }
        value = low | (static_cast<std::uint64_t>(high) << 32);
        return true;
    }
    // depth is the number of records around this value, 0 for the values directly in a message.
    bool Get(Value& value, std::size_t depth)
    {
        std::uint8_t kind = 0;
        if (!U8(kind)) {
            return false;
        }
        value.kind = static_cast<Value::Kind>(kind);
        switch (value.kind) {
        case Value::Kind::Null:
        case Value::Kind::GuidPointer:
            return true;
        case Value::Kind::Int32: {
            std::uint32_t number = 0;
            if (!U32(number)) {
                return false;
            }
            // Going through int32_t keeps the sign: FF FF FF FF reads as -1, not 4294967295.
            value.number = static_cast<std::int32_t>(number);
            return true;
        }
        case Value::Kind::Int64: {
            std::uint64_t number = 0;
            if (!U64(number)) {
                return false;
            }
            value.number = static_cast<std::int64_t>(number);
            return true;
        }
        case Value::Kind::Bstr:
            return GetText(value);
        case Value::Kind::Guid:
            return Bytes(value.guid.bytes.data(), value.guid.bytes.size());
        case Value::Kind::Record:
            // With a limit of 4, records at depths 0 to 3 are read and a fifth level is refused,
            // which bounds the recursion whatever the packet holds.
            return depth < kMaxRecordDepth && GetAll(value.fields, depth + 1);
        }
        // Reached for a tag byte that matches no kind, since the cast above accepts any value.
        return false;
    }
    bool GetAll(std::vector<Value>& values, std::size_t depth)
    {
        std::uint32_t count = 0;
        // Every value takes at least its tag byte, so a count beyond the bytes left is false.
        if (!U32(count) || count > bytes_.size() - position_) {
            return false;
        }
        values.resize(count);
        for (Value& value : values) {
            if (!Get(value, depth)) {
                return false;
            }
        }
        return true;
    }

private:
    bool GetText(Value& value)
    {
        std::uint8_t present = 0;
        // Other values than 0 and 1 are refused, so a text has just one encoding.
        if (!U8(present) || present > 1) {
            return false;
        }
        if (present == 0) {
            value.text.reset();
            return true;
        }
        std::uint32_t units = 0;
        // Dividing the bytes left avoids the overflow that doubling units could cause: with 5
        // bytes left, 2 units pass and 3 do not. The loop below indexes without checks and relies
        // on this one.
        if (!U32(units) || units > (bytes_.size() - position_) / 2) {
            return false;
        }
        std::u16string text(units, u'\0');
        for (char16_t& unit : text) {
            unit = static_cast<char16_t>(bytes_[position_] | (bytes_[position_ + 1] << 8));
            position_ += 2;
        }
        value.text = std::move(text);
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace

// Both integer kinds share the number field, and the kind decides the width on the wire. Equality
// compares the kind as well, so Int32(5) differs from Int64(5).
Value Value::Int32(std::int32_t value)
{
    Value result;
    result.kind = Kind::Int32;
    result.number = value;
    return result;
}

Value Value::Int64(std::int64_t value)
{
    Value result;
    result.kind = Kind::Int64;
    result.number = value;
    return result;
}

Value Value::Bstr(std::optional<std::u16string> value)
{
    Value result;
    result.kind = Kind::Bstr;
    result.text = std::move(value);
    return result;
}

Value Value::Guid(const ComGuid& value)
{
    Value result;
    result.kind = Kind::Guid;
    result.guid = value;
    return result;
}

Value Value::GuidPointer()
{
    Value result;
    result.kind = Kind::GuidPointer;
    return result;
}

Value Value::Null()
{
    return Value{};
}

Value Value::Record(std::vector<Value> fields)
{
    Value result;
    result.kind = Kind::Record;
    result.fields = std::move(fields);
    return result;
}

// Only the fields that belong to the kind are written; others come back as defaults after
// decoding. A Release is the magic and its kind, five bytes in all. The size limit is not checked
// here: DecodeMessage refuses a longer message at the receiver.
std::vector<std::uint8_t> EncodeMessage(const Message& message)
{
    Writer writer;
    writer.Bytes(kMagic, sizeof(kMagic));
    writer.U8(static_cast<std::uint8_t>(message.kind));
    switch (message.kind) {
    case MessageKind::Activate:
        writer.Bytes(message.clsid.bytes.data(), 16);
        writer.Bytes(message.iid.bytes.data(), 16);
        break;
    case MessageKind::Call:
        writer.U32(message.slot);
        writer.PutAll(message.values);
        break;
    case MessageKind::Release:
        break;
    case MessageKind::Reply:
        writer.U32(message.hresult);
        writer.PutAll(message.values);
        break;
    }
    return writer.Take();
}

std::optional<Message> DecodeMessage(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > kMaxMessageSize) {
        return std::nullopt;
    }
    Reader reader(bytes);
    std::uint8_t magic[4] = {};
    std::uint8_t kind = 0;
    if (!reader.Bytes(magic, sizeof(magic)) || std::memcmp(magic, kMagic, sizeof(magic)) != 0 || !reader.U8(kind)) {
        return std::nullopt;
    }
    Message message;
    message.kind = static_cast<MessageKind>(kind);
    // Stays false for a kind byte that matches no case, so an unknown kind is refused below.
    bool read = false;
    switch (message.kind) {
    case MessageKind::Activate:
        read = reader.Bytes(message.clsid.bytes.data(), 16) && reader.Bytes(message.iid.bytes.data(), 16);
        break;
    case MessageKind::Call:
        read = reader.U32(message.slot) && reader.GetAll(message.values, 0);
        break;
    case MessageKind::Release:
        read = true;
        break;
    case MessageKind::Reply:
        read = reader.U32(message.hresult) && reader.GetAll(message.values, 0);
        break;
    }
    // Leftover bytes make the whole packet invalid, so a message has to fill its packet exactly.
    if (!read || !reader.AtEnd()) {
        return std::nullopt;
    }
    return message;
}

}  // namespace Morvane::Platform::Com
