/*
 * Parses one JSON line into a trace event: header fields, a description of the properties and the
 * packed user data that description points into. Parse checks the top-level keys and fills a local
 * event, and Builder walks the property lists, recording layout and appending values in the same
 * pass. The helpers below them signal bad input by throwing Refusal, which ParseTraceEventLine
 * turns into false and a reason. The caller's event is assigned only at the end of Parse, so a
 * refused line leaves it untouched.
 */
#include "platform/trace/TraceEventLine.h"

#include "platform/text/TextConversion.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Morvane::Platform::Trace {
namespace {

using Json = nlohmann::json;
using Text::ToUtf16LeBytes;
using Text::Utf16ToUtf8;
using Text::Utf8ToUtf16;

// Carries a message meant for the reason as it stands; other exceptions get a "malformed: "
// prefix.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes an unsigned JSON number, or a text in decimal or with a 0x prefix, so 16 and "0x10" give
// the same value. Negative and fractional JSON numbers are refused. The limit max is inclusive,
// which makes the narrowing casts of the callers lossless.
std::uint64_t Number(const Json& value, std::string_view key, std::uint64_t max)
{
    std::uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        std::size_t used = 0;
        try {
            // stoull would accept a minus sign and wrap the value around, so a leading sign is
            // turned away first.
            if (digits.empty() || digits.front() == '-' || digits.front() == '+') throw std::invalid_argument("sign");
            number = std::stoull(digits, &used, hex ? 16 : 10);
        } catch (const std::exception&) {
            used = 0;
        }
        // stoull stops at the first character it cannot use; "12ab" consumes 2 of 4 and is refused
        // here. A value beyond 64 bits throws and ends up here too, through used = 0.
        if (used == 0 || used != digits.size())
            throw Refusal("\"" + std::string(key) + "\" is not a number: " + text);
    } else {
        throw Refusal("\"" + std::string(key) + "\" is not a number");
    }
    if (number > max) throw Refusal("\"" + std::string(key) + "\" is out of range");
    return number;
}

// The fallback stands in only for an absent key. A key that is present with null goes to Number
// and is refused.
std::uint64_t Optional(const Json& object, const char* key, std::uint64_t max, std::uint64_t fallback = 0)
{
    const auto found = object.find(key);
    return found == object.end() ? fallback : Number(*found, key, max);
}

// Two digits make a byte, in either case and without prefix or separators: "01fF" gives 01 FF. An
// empty text gives no bytes.
std::vector<std::uint8_t> HexBytes(const Json& value, std::string_view key)
{
    if (!value.is_string()) throw Refusal("\"" + std::string(key) + "\" is not a hexadecimal text");
    const std::string text = value.get<std::string>();
    if (text.size() % 2 != 0) throw Refusal("\"" + std::string(key) + "\" has an odd number of digits");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned int byte = 0;
        for (char c : text.substr(i, 2)) {
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) throw Refusal("\"" + std::string(key) + "\" is not a hexadecimal text");
            byte = byte << 4 | static_cast<unsigned int>(digit);
        }
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return bytes;
}

// Writes the low size bytes of value. Port 443 is 0x01BB: big-endian it becomes 01 BB,
// little-endian BB 01.
void Append(std::vector<std::uint8_t>& data, std::uint64_t value, std::size_t size, bool bigEndian)
{
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t shift = bigEndian ? (size - 1 - i) * 8 : i * 8;
        data.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Appends one value in the encoding its in type calls for, without padding. For an array, Fill
// calls it once per element, so the elements lie back to back.
void AppendValue(const Json& value, const PropertyDescription& property, std::vector<std::uint8_t>& data)
{
    switch (property.inType) {
    case kInTypeUnicodeString: {
        if (!value.is_string()) throw Refusal("\"value\" of \"" + Utf16ToUtf8(property.name) + "\" is not a text");
        const auto bytes = ToUtf16LeBytes(Utf8ToUtf16(value.get<std::string>()), true);
        data.insert(data.end(), bytes.begin(), bytes.end());
        return;
    }
    // A port is stored in network byte order, other 16-bit numbers little-endian.
    case kInTypeUInt16:
        Append(data, Number(value, "value", 0xFFFF), 2, property.outType == kOutTypePort);
        return;
    case kInTypeInt32: {
        if (!value.is_number_integer()) throw Refusal("\"value\" is not a signed number");
        const auto signedValue = value.get<std::int64_t>();
        if (signedValue < std::numeric_limits<std::int32_t>::min() ||
            signedValue > std::numeric_limits<std::int32_t>::max())
            throw Refusal("\"value\" is out of range");
        // The casts keep the two's complement pattern: -2 is appended as FE FF FF FF.
        Append(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(signedValue)), 4, false);
        return;
    }
    case kInTypeUInt32:
        if (property.outType == kOutTypeIPv4 && value.is_string() && value.get<std::string>().find('.') != std::string::npos) {
            unsigned int parts[4] = {};
            char end = 0;
            const std::string text = value.get<std::string>();
            if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &end) != 4 ||
                parts[0] > 255 || parts[1] > 255 || parts[2] > 255 || parts[3] > 255)
                throw Refusal("\"value\" is not an IPv4 address: " + text);
            for (unsigned int part : parts) data.push_back(static_cast<std::uint8_t>(part));
            return;
        }
        Append(data, Number(value, "value", 0xFFFFFFFF), 4, false);
        return;
    // In types without a case of their own take their raw bytes as hexadecimal text.
    default: {
        const auto bytes = HexBytes(value, "value");
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    }
}

// Flattens the property tree into one list and one block of bytes. Members of a structure stand
// next to each other in the list, as FindProperty expects, while the bytes follow the order of the
// JSON text, depth first. Both targets are held by reference and must outlive the builder. After a
// Refusal it must not be used again, as depth_ is not wound back.
class Builder {
public:
    explicit Builder(EventDescription& description, std::vector<std::uint8_t>& data)
        : description_(description), data_(data)
    {
    }

    // Lays out a list of properties at the end of the description; answers the index of the first.
    std::size_t AddList(const Json& list)
    {
        if (!list.is_array()) throw Refusal("\"properties\" and \"members\" must be arrays");
        if (++depth_ > kMaximumDepth) throw Refusal("structures nest deeper than 8");
        const std::size_t first = description_.properties.size();
        // The slots of the whole list are reserved before any is filled, so nested lists land
        // behind it. For A with two members followed by B, A and B take 0 and 1 and the members 2
        // and 3; A then records start index 2 and count 2.
        description_.properties.resize(first + list.size());
        for (std::size_t i = 0; i < list.size(); ++i) Fill(list[i], first + i);
        --depth_;
        return first;
    }

private:
    // Fills the reserved slot at index. It takes an index, not a reference, because a nested
    // AddList resizes the vector and may move its elements.
    void Fill(const Json& item, std::size_t index)
    {
        static const char* const kKeys[] = {"name", "in", "out", "count", "paramCount", "members", "value", "bytes"};
        if (!item.is_object()) throw Refusal("a property is not an object");
        // Unknown keys are refused so that a misspelt optional key is reported and not silently
        // replaced by its default.
        for (const auto& [key, value] : item.items()) {
            bool known = false;
            for (const char* allowed : kKeys) known = known || key == allowed;
            if (!known) throw Refusal("unknown property key \"" + key + "\"");
        }
        const auto name = item.find("name");
        if (name == item.end() || !name->is_string() || name->get<std::string>().empty())
            throw Refusal("a property has no \"name\"");
        PropertyDescription property;
        property.name = Utf8ToUtf16(name->get<std::string>());
        property.count = static_cast<std::uint16_t>(Optional(item, "count", 0xFFFF, 1));
        if (const auto flag = item.find("paramCount"); flag != item.end()) {
            if (!flag->is_boolean()) throw Refusal("\"paramCount\" is not true or false");
            if (flag->get<bool>()) property.flags |= kPropertyParamCount;
        }
        if (const auto members = item.find("members"); members != item.end()) {
            property.flags |= kPropertyStruct;
            property.numOfStructMembers = static_cast<std::uint16_t>(members->size());
            // Stored before the recursion; the start index is known only afterwards and is written
            // through the index again. A structure gets no data range of its own, only its members
            // do.
            description_.properties[index] = property;
            const std::size_t first = AddList(*members);
            if (first > 0xFFFF) throw Refusal("too many properties");
            description_.properties[index].structStartIndex = static_cast<std::uint16_t>(first);
            return;
        }
        if (!item.contains("in")) throw Refusal("property \"" + name->get<std::string>() + "\" has no \"in\"");
        property.inType = static_cast<std::uint16_t>(Number(item["in"], "in", 0xFFFF));
        property.outType = static_cast<std::uint16_t>(Optional(item, "out", 0xFFFF));
        // The value starts where the data ends at this moment. A 16-bit number followed by a
        // 32-bit one gives offsets 0 and 2 and, from the difference taken below, sizes 2 and 4.
        property.dataOffset = static_cast<std::uint32_t>(data_.size());
        // Raw "bytes" take precedence over "value" and are appended without a check against the in
        // type or the count.
        if (const auto bytes = item.find("bytes"); bytes != item.end()) {
            const auto raw = HexBytes(*bytes, "bytes");
            data_.insert(data_.end(), raw.begin(), raw.end());
        } else {
            const auto value = item.find("value");
            if (value == item.end()) throw Refusal("property \"" + name->get<std::string>() + "\" has no \"value\"");
            // Counts of 0 and 1 both take a single plain value; from 2 on, an array of exactly
            // that length is required.
            if (property.count > 1) {
                if (!value->is_array() || value->size() != property.count)
                    throw Refusal("\"value\" of an array must hold \"count\" values");
                for (const Json& element : *value) AppendValue(element, property, data_);
            } else {
                AppendValue(*value, property, data_);
            }
        }
        property.dataSize = static_cast<std::uint32_t>(data_.size() - property.dataOffset);
        description_.properties[index] = property;
    }

    static constexpr int kMaximumDepth = 9;  // the top-level list and 8 levels of structures

    EventDescription& description_;
    std::vector<std::uint8_t>& data_;
    int depth_ = 0;
};

// Either returns with event replaced or throws with event unchanged.
void Parse(std::string_view line, TraceEvent& event)
{
    Json object;
    try {
        object = Json::parse(line);
    } catch (const Json::parse_error&) {
        throw Refusal("not a JSON object");
    }
    if (!object.is_object()) throw Refusal("not a JSON object");
    static const char* const kKeys[] = {"provider", "event", "pid", "level", "keywords",
                                        "flags",    "text",  "decoding", "properties"};
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* allowed : kKeys) known = known || key == allowed;
        if (!known) throw Refusal("unknown key \"" + key + "\"");
    }
    const auto provider = object.find("provider");
    if (provider == object.end()) throw Refusal("\"provider\" is missing");
    // A provider that is not a text becomes nullopt and shares the refusal of an unreadable GUID.
    const auto guid = provider->is_string() ? ParseTraceGuid(provider->get<std::string>()) : std::nullopt;
    if (!guid) throw Refusal("\"provider\" is not a GUID");
    if (!object.contains("event")) throw Refusal("\"event\" is missing");

    // Work happens on a local event, because later checks, such as the one on the data length, can
    // still refuse the line.
    TraceEvent parsed;
    TraceEventHeader& header = parsed.header;
    header.ProviderId = *guid;
    header.EventDescriptor.Id = static_cast<std::uint16_t>(Number(object["event"], "event", 0xFFFF));
    header.ProcessId = static_cast<std::uint32_t>(Optional(object, "pid", 0xFFFFFFFF));
    header.EventDescriptor.Level = static_cast<std::uint8_t>(Optional(object, "level", 0xFF));
    header.EventDescriptor.Keyword = Optional(object, "keywords", std::numeric_limits<std::uint64_t>::max());
    header.Flags = static_cast<std::uint16_t>(Optional(object, "flags", 0xFFFF));
    // Made for events without properties too, so the description is never null after a successful
    // parse.
    auto description = std::make_shared<EventDescription>();
    description->decodingSource = static_cast<std::uint32_t>(Optional(object, "decoding", 0xFFFFFFFF));
    if (const auto text = object.find("text"); text != object.end()) {
        if (!text->is_string()) throw Refusal("\"text\" is not a text");
        if (object.contains("properties")) throw Refusal("a string-only event has no \"properties\"");
        // Added to whatever "flags" supplied, so a sender need not set this bit for a text event.
        header.Flags |= kEventHeaderFlagStringOnly;
        parsed.userData = ToUtf16LeBytes(Utf8ToUtf16(text->get<std::string>()), true);
    } else if (const auto properties = object.find("properties"); properties != object.end()) {
        Builder builder(*description, parsed.userData);
        builder.AddList(*properties);
        // Counts only the outer list; description->properties also holds the structure members
        // behind it.
        description->topLevelPropertyCount = static_cast<std::uint32_t>(properties->size());
    }
    // Checked once the data is complete. The limit also keeps each dataSize within the 16-bit
    // length that TdhGetEventInformation reports.
    if (parsed.userData.size() > 0xFFFF) throw Refusal("the user data is longer than 65535 bytes");
    parsed.description = std::move(description);
    event = std::move(parsed);
}

}  // namespace

// Lets no standard exception out, which matters because the bus server calls it on a worker
// thread, where an escaping one would terminate the process. On success reason is not touched, so
// callers that test it should pass it in empty.
bool ParseTraceEventLine(std::string_view line, TraceEvent& event, std::string& reason)
{
    try {
        Parse(line, event);
        return true;
    } catch (const Refusal& refusal) {
        // Refusal is caught ahead of std::exception, its base class; in the reverse order its
        // message would get the prefix too.
        reason = refusal.what();
    } catch (const std::exception& error) {
        reason = std::string("malformed: ") + error.what();
    }
    return false;
}

}  // namespace Morvane::Platform::Trace
