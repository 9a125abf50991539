#pragma once

// The common base of the trace provider objects: the provider's identity and enable settings,
// and the decoder that turns an event record into named property values for an event storage
// with the data-helper calls bound by EtwApi. Only manifest-described events with scalar
// properties (no arrays), structures of them, and the in-types 1 (UTF-16 text), 6 (16 bits;
// a port, out-type 22, arrives in network order and is swapped to host order), 8 (32 bits) and
// 14 (binary) are decoded; everything else is refused with an error line.
//
// Decoding statuses: 0 decoded, 1 stopped early by the storage, 2 failed. The two buffers live
// as long as the provider and grow only when a size does not fit; decoding runs on the
// controller's consumer thread only.

#include "cryptomining/providers/windows/EtwEventStorageInterface.h"
#include "cryptomining/providers/windows/EtwProviderInterface.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

inline constexpr std::uint32_t kParseDecoded = 0;
inline constexpr std::uint32_t kParseStopped = 1;
inline constexpr std::uint32_t kParseFailed = 2;

class EtwProvider : public EtwProviderInterface {
public:
    EtwProvider(std::wstring name, const Platform::Trace::TraceGuid& guid, std::int32_t level,
                std::uint64_t matchAnyKeyword, std::uint64_t matchAllKeyword);

    const std::wstring& GetName() const override { return name_; }
    const Platform::Trace::TraceGuid& GetGuid() const override { return guid_; }
    std::uint8_t GetLevel() const override { return static_cast<std::uint8_t>(level_); }
    std::uint64_t GetMatchAnyKeyword() const override { return matchAnyKeyword_; }
    std::uint64_t GetMatchAllKeyword() const override { return matchAllKeyword_; }

    // "File Not Found", "Invalid Parameter", "Insufficient Buffer", "Not Found",
    // "WMI Server Unavailable", else "Unknown Error".
    static const char* GetTdhErrorName(std::uint32_t code);

protected:
    std::uint32_t ParseEvent(const Platform::Trace::EventRecord& record, EtwEventStorageInterface& storage);

    std::uint32_t ParseProperty(const Platform::Trace::EventRecord& record, const Platform::Trace::TraceEventInfo& info,
                                std::uint32_t index, std::u16string_view parent, std::uint32_t arrayIndex,
                                EtwEventStorageInterface& storage);
    std::uint32_t ParseStructProperty(const Platform::Trace::EventRecord& record,
                                      const Platform::Trace::TraceEventInfo& info,
                                      const Platform::Trace::EventPropertyInfo& property, std::u16string_view name,
                                      std::uint32_t arrayIndex, EtwEventStorageInterface& storage);
    std::uint32_t ReadProperty(const Platform::Trace::EventRecord& record,
                               const Platform::Trace::EventPropertyInfo& property, std::u16string_view name,
                               std::u16string_view parent, std::uint32_t arrayIndex, EtwEventStorageInterface& storage);
    std::uint32_t GetPropertyData(const Platform::Trace::EventRecord& record, std::uint32_t descriptorCount,
                                  const Platform::Trace::PropertyDataDescriptor* descriptors, std::uint32_t& size);
    std::uint32_t StoreFormattedProperty(const Platform::Trace::EventRecord& record, std::u16string_view name,
                                         std::uint16_t inType, std::uint16_t outType, std::uint8_t* data,
                                         std::uint32_t size, EtwEventStorageInterface& storage);
    std::uint32_t EnsureEventInfoBuffer(std::uint64_t required);
    std::uint32_t EnsurePropertyDataBuffer(std::uint64_t required);

    std::uint64_t EventInfoCapacity() const { return eventInfoCapacity_; }
    std::uint64_t PropertyDataCapacity() const { return propertyDataCapacity_; }

private:
    // The name of property `index`, bounded by the event information buffer.
    std::u16string_view PropertyName(const Platform::Trace::TraceEventInfo& info, std::uint32_t index) const;

    std::wstring name_;
    Platform::Trace::TraceGuid guid_;
    std::int32_t level_;
    std::uint64_t matchAnyKeyword_;
    std::uint64_t matchAllKeyword_;
    std::unique_ptr<std::uint64_t[]> eventInfoBuffer_;  // 8-byte aligned storage
    std::unique_ptr<std::uint8_t[]> propertyDataBuffer_;
    std::uint64_t eventInfoCapacity_ = 0;
    std::uint64_t propertyDataCapacity_ = 0;
    std::uint32_t depth_ = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
