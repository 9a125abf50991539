/*
 * Answers queries about an event record from the description attached to it, without interpreting
 * the values. TdhGetEventInformation flattens the description into one caller-supplied buffer,
 * while TdhGetPropertySize and TdhGetProperty share Locate, which resolves the names through
 * FindProperty and checks the byte range. A caller usually asks for a size first, then calls again
 * with a buffer that large. No state is kept between calls, and results are copies in the caller's
 * memory.
 */
#include "platform/trace/TraceDataHelper.h"

#include <cstring>
#include <string_view>

namespace Morvane::Platform::Trace {
namespace {

// The property a set of descriptors names, or null.
const PropertyDescription* FindProperty(const EventDescription& description, std::uint32_t count,
                                        const PropertyDataDescriptor* descriptors)
{
    const auto& properties = description.properties;
    // The window [first, end) limits the search to one list. With A and B on top and A's two
    // members at 2 and 3, the first name is sought in 0 to 2 and a second name after A in 2 to 4.
    // The first match wins when a name occurs twice.
    std::size_t first = 0;
    std::size_t end = std::min<std::size_t>(description.topLevelPropertyCount, properties.size());
    const PropertyDescription* found = nullptr;
    for (std::uint32_t level = 0; level < count; ++level) {
        if (descriptors[level].PropertyName == nullptr) return nullptr;
        const std::u16string_view name(descriptors[level].PropertyName);
        found = nullptr;
        for (std::size_t i = first; i < end; ++i) {
            if (properties[i].name == name) {
                found = &properties[i];
                break;
            }
        }
        if (found == nullptr) return nullptr;
        // Only a structure can be followed by another name; the clamp to the size of the list
        // keeps a wrong member count from leading past its end.
        if (level + 1 < count) {
            if ((found->flags & kPropertyStruct) == 0) return nullptr;
            first = found->structStartIndex;
            end = std::min<std::size_t>(first + found->numOfStructMembers, properties.size());
        }
    }
    return found;
}

// Sets property to a described value whose bytes lie within the user data, or answers the error
// both callers pass on. A structure itself counts as not found, as only its members can be read.
std::uint32_t Locate(const EventRecord* record, std::uint32_t count, const PropertyDataDescriptor* descriptors,
                     const PropertyDescription*& property)
{
    if (record == nullptr || descriptors == nullptr || count < 1 || count > 2) return kTraceInvalidParameter;
    if (record->Description == nullptr) return kTraceNotFound;
    property = FindProperty(*record->Description, count, descriptors);
    if (property == nullptr || (property->flags & kPropertyStruct) != 0) return kTraceNotFound;
    // The sum is taken in 64 bits so that a large offset cannot wrap to a small one. Offset 6 with
    // size 4 needs 10 bytes, so user data of 8 is refused.
    if (static_cast<std::uint64_t>(property->dataOffset) + property->dataSize > record->UserDataLength)
        return kTraceFileNotFound;
    return 0;
}

}  // namespace

std::uint32_t TdhGetEventInformation(const EventRecord* record, std::uint32_t /*contextCount*/,
                                     const void* /*context*/, TraceEventInfo* buffer, std::uint32_t* bufferSize)
{
    if (record == nullptr || bufferSize == nullptr) return kTraceInvalidParameter;
    if (record->Description == nullptr) return kTraceNotFound;
    const EventDescription& description = *record->Description;
    // The buffer holds the header, then one fixed-size record per property, then the names, each
    // with a terminator: "pid" takes 8 bytes.
    std::size_t needed = sizeof(TraceEventInfo) + description.properties.size() * sizeof(EventPropertyInfo);
    for (const PropertyDescription& property : description.properties)
        needed += (property.name.size() + 1) * sizeof(char16_t);
    // A null buffer serves as a size query. On success *bufferSize is left unchanged.
    if (buffer == nullptr || *bufferSize < needed) {
        *bufferSize = static_cast<std::uint32_t>(needed);
        return kTraceInsufficientBuffer;
    }
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer);
    // The zeroes also supply the name terminators, because the loop copies only the characters.
    std::memset(bytes, 0, needed);
    TraceEventInfo header;
    header.ProviderGuid = record->EventHeader.ProviderId;
    header.EventId = record->EventHeader.EventDescriptor.Id;
    header.DecodingSource = description.decodingSource;
    header.PropertyCount = static_cast<std::uint32_t>(description.properties.size());
    header.TopLevelPropertyCount = description.topLevelPropertyCount;
    std::memcpy(bytes, &header, sizeof(header));
    // Name offsets count from the start of the buffer, so they stay valid if the caller moves the
    // block.
    std::size_t nameOffset = sizeof(TraceEventInfo) + description.properties.size() * sizeof(EventPropertyInfo);
    for (std::size_t i = 0; i < description.properties.size(); ++i) {
        const PropertyDescription& property = description.properties[i];
        EventPropertyInfo info;
        info.Flags = property.flags;
        info.NameOffset = static_cast<std::uint32_t>(nameOffset);
        info.nonStructType.InType = property.inType;
        info.nonStructType.OutType = property.outType;
        info.structType.StructStartIndex = property.structStartIndex;
        info.structType.NumOfStructMembers = property.numOfStructMembers;
        info.count = property.count;
        info.length = static_cast<std::uint16_t>(property.dataSize);
        std::memcpy(bytes + sizeof(TraceEventInfo) + i * sizeof(EventPropertyInfo), &info, sizeof(info));
        std::memcpy(bytes + nameOffset, property.name.data(), property.name.size() * sizeof(char16_t));
        nameOffset += (property.name.size() + 1) * sizeof(char16_t);
    }
    return 0;
}

std::uint32_t TdhGetPropertySize(const EventRecord* record, std::uint32_t /*contextCount*/, const void* /*context*/,
                                 std::uint32_t descriptorCount, const PropertyDataDescriptor* descriptors,
                                 std::uint32_t* propertySize)
{
    if (propertySize == nullptr) return kTraceInvalidParameter;
    const PropertyDescription* property = nullptr;
    if (const std::uint32_t status = Locate(record, descriptorCount, descriptors, property); status != 0)
        return status;
    *propertySize = property->dataSize;
    return 0;
}

std::uint32_t TdhGetProperty(const EventRecord* record, std::uint32_t /*contextCount*/, const void* /*context*/,
                             std::uint32_t descriptorCount, const PropertyDataDescriptor* descriptors,
                             std::uint32_t bufferSize, std::uint8_t* buffer)
{
    const PropertyDescription* property = nullptr;
    if (const std::uint32_t status = Locate(record, descriptorCount, descriptors, property); status != 0)
        return status;
    // Comes before the buffer check, so an empty value succeeds even with a null buffer.
    if (property->dataSize == 0) return 0;
    if (buffer == nullptr || bufferSize < property->dataSize) return kTraceInsufficientBuffer;
    std::memcpy(buffer, static_cast<const std::uint8_t*>(record->UserData) + property->dataOffset,
                property->dataSize);
    return 0;
}

}  // namespace Morvane::Platform::Trace
