/*
 * Decodes an event record into property values and hands them to a storage object. ParseEvent
 * fetches the event's description into one buffer and walks its top-level properties;
 * ParseProperty filters each one and sends it to ParseStructProperty, which calls it back for the
 * members, or to ReadProperty, which fetches the value into a second buffer for the storage. A
 * status other than kParseDecoded travels up and ends the event. The buffers and the depth counter
 * have no lock, so a provider must decode one event at a time. LoadEtwApi must have succeeded
 * first, since the calls go through its entries.
 */
#include "cryptomining/providers/windows/EtwProvider.h"

#include "common/logging/Logger.h"
#include "cryptomining/providers/windows/EtwApi.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {
namespace {

namespace Trace = Platform::Trace;

constexpr std::uint32_t kDecodingSourceManifest = 0;
// Structures nest far less deeply than this; a deeper chain is a description that refers back
// to itself.
constexpr std::uint32_t kMaximumStructDepth = 16;

std::string Utf8(std::u16string_view text)
{
    return Platform::Text::Utf16ToUtf8(text);
}

}  // namespace

EtwProvider::EtwProvider(std::wstring name, const Trace::TraceGuid& guid, std::int32_t level,
                         std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword)
    : name_(std::move(name)),
      guid_(guid),
      level_(level),
      matchAnyKeyword_(matchAnyKeyword),
      matchAllKeyword_(matchAllKeyword)
{
}

const char* EtwProvider::GetTdhErrorName(std::uint32_t code)
{
    switch (code) {
    case 2:
        return "File Not Found";
    case 87:
        return "Invalid Parameter";
    case 122:
        return "Insufficient Buffer";
    case 1168:
        return "Not Found";
    case 4208:
        return "WMI Server Unavailable";
    default:
        return "Unknown Error";
    }
}

// Replaces the buffer when the size does not fit. The old contents are not copied, so pointers
// into it, such as a TraceEventInfo, become invalid. If the allocation fails, the old buffer and
// its capacity stay as they were.
std::uint32_t EtwProvider::EnsureEventInfoBuffer(std::uint64_t required)
{
    if (required != 0 && required <= eventInfoCapacity_) return 0;
    // Rounds up to whole 8-byte units, which also gives the description's structures their
    // alignment: 100 bytes become (100 + 7) / 8 = 13 units, or 104 bytes, while the recorded
    // capacity stays 100.
    std::unique_ptr<std::uint64_t[]> buffer(new (std::nothrow) std::uint64_t[(required + 7) / 8]());
    if (!buffer) {
        LOG_ERROR << "Failed to allocate memory for ETW Event Info." << " Bytes required: " << required;
        return Platform::Error::OutOfMemory;
    }
    eventInfoBuffer_ = std::move(buffer);
    eventInfoCapacity_ = required;
    return 0;
}

std::uint32_t EtwProvider::EnsurePropertyDataBuffer(std::uint64_t required)
{
    // A size of 0 does not take this shortcut: it gets a new zero-length array, so the storage
    // receives a non-null pointer with size 0, and the capacity falls to 0.
    if (required != 0 && required <= propertyDataCapacity_) return 0;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[required]());
    if (!buffer) {
        LOG_ERROR << "Failed to allocate memory for ETW Event Property Data." << " Bytes required: " << required;
        return Platform::Error::OutOfMemory;
    }
    propertyDataBuffer_ = std::move(buffer);
    propertyDataCapacity_ = required;
    return 0;
}

std::uint32_t EtwProvider::ParseEvent(const Trace::EventRecord& record, EtwEventStorageInterface& storage)
{
    // The capacity is kept in 64 bits but the call takes a 32-bit size, so it is capped rather
    // than cut: 2^32 + 8 would otherwise be passed as 8.
    const auto capacity = [this] {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(eventInfoCapacity_,
                                                                  std::numeric_limits<std::uint32_t>::max()));
    };
    const TdhGetEventInformationFunction getInformation = TdhGetEventInformationEntry.load();
    std::uint32_t size = capacity();
    auto* info = reinterpret_cast<Trace::TraceEventInfo*>(eventInfoBuffer_.get());
    // The first event finds no buffer and asks with size 0, which yields the size needed. Later
    // events reuse the buffer, and the second call is made only when a description does not fit.
    std::uint32_t status = getInformation(&record, 0, nullptr, info, &size);
    if (status == Trace::kTraceInsufficientBuffer) {
        if (EnsureEventInfoBuffer(size) != 0) return kParseFailed;
        size = capacity();
        info = reinterpret_cast<Trace::TraceEventInfo*>(eventInfoBuffer_.get());
        status = getInformation(&record, 0, nullptr, info, &size);
    }
    if (status != 0) {
        LOG_ERROR << "Failed to retrieve ETW event info. Error: " << status << " " << GetTdhErrorName(status);
        return kParseFailed;
    }
    const std::uint16_t eventId = record.EventHeader.EventDescriptor.Id;
    if (info->DecodingSource != kDecodingSourceManifest) {
        LOG_ERROR << "Failed to parse ETW Event." << " Event is not defined in an instrumentation manifest."
                  << " Event ID: " << eventId << ", DecodingSource: " << info->DecodingSource;
        return kParseFailed;
    }
    // A string-only event has no properties to walk: its text is logged, the storage gets nothing,
    // and the result still counts as decoded.
    if ((record.EventHeader.Flags & Trace::kEventHeaderFlagStringOnly) != 0) {
        // The text ends at its terminator or at the end of the user data, whichever comes first.
        const auto* text = static_cast<const char16_t*>(record.UserData);
        std::size_t length = 0;
        // Counts whole UTF-16 units: 7 bytes of user data give 3 units, and the odd byte is left
        // out. A null pointer gives 0, so the text is not read.
        const std::size_t units = text == nullptr ? 0 : record.UserDataLength / sizeof(char16_t);
        while (length < units && text[length] != u'\0') ++length;
        LOG_DEBUG << "ETW String-only event data: " << Utf8(std::u16string_view(text, length));
        return kParseDecoded;
    }
    // Only top-level entries are walked here; structure members come after them in the array and
    // are reached through the structure that refers to them.
    for (std::uint32_t i = 0; i < info->TopLevelPropertyCount; ++i) {
        if (const std::uint32_t parsed = ParseProperty(record, *info, i, {}, 0, storage); parsed != kParseDecoded)
            return parsed;
    }
    return kParseDecoded;
}

// Returns a view into the event information buffer, so it holds only until that buffer is
// replaced. An offset outside the buffer gives an empty name. The caller must have checked `index`
// against PropertyCount.
std::u16string_view EtwProvider::PropertyName(const Trace::TraceEventInfo& info, std::uint32_t index) const
{
    const Trace::EventPropertyInfo& property = Trace::EventPropertyInfoArray(info)[index];
    const std::uint64_t units = eventInfoCapacity_ / sizeof(char16_t);
    // NameOffset counts bytes from the start of the buffer, so it is halved to index UTF-16 units:
    // offset 120 is unit 60.
    const std::uint64_t first = property.NameOffset / sizeof(char16_t);
    if (first >= units) return {};
    const auto* text = reinterpret_cast<const char16_t*>(eventInfoBuffer_.get()) + first;
    std::size_t length = 0;
    while (first + length < units && text[length] != u'\0') ++length;
    return {text, length};
}

std::uint32_t EtwProvider::ParseProperty(const Trace::EventRecord& record, const Trace::TraceEventInfo& info,
                                         std::uint32_t index, std::u16string_view parent, std::uint32_t arrayIndex,
                                         EtwEventStorageInterface& storage)
{
    const std::uint16_t eventId = record.EventHeader.EventDescriptor.Id;
    if (index >= info.PropertyCount) {
        LOG_ERROR << "Failed to parse ETW Event property." << " Property index out of range." << " Event ID: " << eventId
                  << ", Property Index: " << index;
        return kParseFailed;
    }
    const Trace::EventPropertyInfo& property = Trace::EventPropertyInfoArray(info)[index];
    const std::u16string_view name = PropertyName(info, index);
    // Checked before the storage is asked, so an array fails the whole event even if the storage
    // has no use for it. A count of 0 or 1 passes as a scalar; with the flag set, the count comes
    // from another property.
    if (property.count > 1 || (property.Flags & Trace::kPropertyParamCount) != 0) {
        LOG_ERROR << "Failed to parse ETW Event property." << " Arrays are not supported." << " Event ID: " << eventId
                  << ", Property Name: " << Utf8(name);
        return kParseFailed;
    }
    // An unwanted property counts as decoded, and the walk goes on. This holds for structures too:
    // the storage must accept the structure's own name before its members are looked at.
    if (!storage.IsRequiredProperty(name)) return kParseDecoded;
    if ((property.Flags & Trace::kPropertyStruct) != 0)
        return ParseStructProperty(record, info, property, name, 0, storage);
    return ReadProperty(record, property, name, parent, arrayIndex, storage);
}

std::uint32_t EtwProvider::ParseStructProperty(const Trace::EventRecord& record, const Trace::TraceEventInfo& info,
                                               const Trace::EventPropertyInfo& property, std::u16string_view name,
                                               std::uint32_t arrayIndex, EtwEventStorageInterface& storage)
{
    const std::uint16_t eventId = record.EventHeader.EventDescriptor.Id;
    if (depth_ >= kMaximumStructDepth) {
        LOG_ERROR << "Failed to parse ETW Event struct member property." << " Structures nest too deeply."
                  << " Event ID: " << eventId << ", Property Name: " << Utf8(name);
        return kParseFailed;
    }
    ++depth_;
    std::uint32_t result = kParseDecoded;
    const std::uint32_t first = property.structType.StructStartIndex;
    const std::uint32_t end = first + property.structType.NumOfStructMembers;
    for (std::uint32_t j = first; j < end; ++j) {
        const std::uint32_t parsed = ParseProperty(record, info, j, name, arrayIndex, storage);
        if (parsed != kParseDecoded) {
            LOG_ERROR << "Failed to parse ETW Event struct member property." << " Event ID: " << eventId
                      << ", Property Name: " << Utf8(name) << ", Property Index: " << j;
            result = parsed;
            break;
        }
    }
    --depth_;
    return result;
}

std::uint32_t EtwProvider::ReadProperty(const Trace::EventRecord& record, const Trace::EventPropertyInfo& property,
                                        std::u16string_view name, std::u16string_view parent, std::uint32_t arrayIndex,
                                        EtwEventStorageInterface& storage)
{
    // The descriptors name terminated strings; the views may not be terminated.
    const std::u16string parentName(parent);
    const std::u16string propertyName(name);
    Trace::PropertyDataDescriptor descriptors[2];
    std::uint32_t count = 0;
    // A member is addressed by two descriptors, its structure first and then itself; a top-level
    // property needs only its own.
    if (!parent.empty()) descriptors[count++] = {parentName.c_str(), arrayIndex};
    descriptors[count++] = {propertyName.c_str(), 0};
    std::uint32_t size = 0;
    if (const std::uint32_t status = GetPropertyData(record, count, descriptors, size); status != 0) {
        LOG_ERROR << "Failed to get ETW event property data. Error: " << status;
        return kParseFailed;
    }
    return StoreFormattedProperty(record, name, property.nonStructType.InType, property.nonStructType.OutType,
                                  propertyDataBuffer_.get(), size, storage);
}

std::uint32_t EtwProvider::GetPropertyData(const Trace::EventRecord& record, std::uint32_t descriptorCount,
                                           const Trace::PropertyDataDescriptor* descriptors, std::uint32_t& size)
{
    const TdhGetPropertySizeFunction getSize = TdhGetPropertySizeEntry.load();
    const TdhGetPropertyFunction getProperty = TdhGetPropertyEntry.load();
    // The size is asked for first, so that the buffer fits before the value is copied. It can be
    // less than the capacity, so readers must go by `size` and not by the buffer's length.
    if (const std::uint32_t status = getSize(&record, 0, nullptr, descriptorCount, descriptors, &size); status != 0) {
        LOG_ERROR << "Failed to get ETW event property size. Error: " << status;
        return status;
    }
    if (const std::uint32_t status = EnsurePropertyDataBuffer(size); status != 0) return status;
    return getProperty(&record, 0, nullptr, descriptorCount, descriptors, size, propertyDataBuffer_.get());
}

std::uint32_t EtwProvider::StoreFormattedProperty(const Trace::EventRecord& record, std::u16string_view name,
                                                  std::uint16_t inType, std::uint16_t outType, std::uint8_t* data,
                                                  std::uint32_t size, EtwEventStorageInterface& storage)
{
    const std::uint16_t eventId = record.EventHeader.EventDescriptor.Id;
    switch (inType) {
    case Trace::kInTypeUnicodeString:
    case Trace::kInTypeUInt32:
    case Trace::kInTypeBinary:
        break;
    // A port comes in network order: 443 arrives as the bytes 01 BB, and swapped to BB 01 it reads
    // as 443 on a little-endian machine.
    case Trace::kInTypeUInt16:
        // Only a value of exactly two bytes is swapped; the storage judges other sizes.
        if (outType == Trace::kOutTypePort && size == 2) std::swap(data[0], data[1]);
        break;
    default:
        LOG_ERROR << "Failed to parse ETW Event property." << " Property format not supported." << " Event ID: "
                  << eventId << ", Property Name: " << Utf8(name) << ", In Type: " << inType
                  << ", Out Type: " << outType;
        return kParseFailed;
    }
    const std::uint32_t stored = storage.StoreProperty(eventId, name, data, size);
    // An answer other than kStoreContinue and kStoreComplete counts as a failure, not only
    // kStoreFailed.
    if (stored == kStoreContinue) return kParseDecoded;
    if (stored == kStoreComplete) return kParseStopped;
    return kParseFailed;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
