#pragma once

// The storage of one DNS-Client event: event 3008 only, and of it only "QueryName", whose value
// ends the decoding of the event.

#include "cryptomining/providers/windows/EtwEventStorageInterface.h"

#include <optional>
#include <string>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows {

class DNSEventStorage : public EtwEventStorageInterface {
public:
    static constexpr std::uint16_t kQueryEventId = 3008;

    // "QueryName": the text up to its terminator and never past `size` bytes, replacing an earlier
    // one; answers 1. Any other name is logged as unexpected and answers 2.
    std::uint32_t StoreProperty(std::uint16_t eventId, std::u16string_view name, const std::uint8_t* data,
                                std::uint32_t size) override;
    bool IsSupportedEvent(std::uint16_t eventId) const override;
    bool IsRequiredProperty(std::u16string_view name) const override;

    const std::optional<std::wstring>& QueryName() const { return queryName_; }

private:
    std::optional<std::wstring> queryName_;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows
