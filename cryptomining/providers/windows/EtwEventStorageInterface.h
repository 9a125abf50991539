#pragma once

// The receiver of one event's properties while the event is decoded: it says which events and
// properties matter and keeps their values. A provider makes a fresh storage for every event.

#include <cstdint>
#include <string_view>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

// StoreProperty answers: continue, has what it needs (decoding stops, no failure), or any other
// value for a failure.
inline constexpr std::uint32_t kStoreContinue = 0;
inline constexpr std::uint32_t kStoreComplete = 1;
inline constexpr std::uint32_t kStoreFailed = 2;

class EtwEventStorageInterface {
public:
    virtual ~EtwEventStorageInterface() = default;
    // `data` points at `size` bytes of the value, valid for the call only.
    virtual std::uint32_t StoreProperty(std::uint16_t eventId, std::u16string_view name, const std::uint8_t* data,
                                        std::uint32_t size) = 0;
    virtual bool IsSupportedEvent(std::uint16_t eventId) const = 0;
    virtual bool IsRequiredProperty(std::u16string_view name) const = 0;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
