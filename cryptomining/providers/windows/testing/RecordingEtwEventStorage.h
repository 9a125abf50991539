#pragma once

// A recording fake of EtwEventStorageInterface: supports the events and properties it is told
// (all properties when none are named), answers StoreProperty as told per property name
// (continue by default) and keeps every stored value and every property it was asked about.

#include "cryptomining/providers/windows/EtwEventStorageInterface.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace Morvane::Dravik::CryptominingProtection::Providers::Windows::Testing {

class RecordingEtwEventStorage : public EtwEventStorageInterface {
public:
    struct Stored {
        std::uint16_t eventId;
        std::u16string name;
        std::vector<std::uint8_t> data;
    };

    std::uint32_t StoreProperty(std::uint16_t eventId, std::u16string_view name, const std::uint8_t* data,
                                std::uint32_t size) override
    {
        stored.push_back(Stored{eventId, std::u16string(name), std::vector<std::uint8_t>(data, data + size)});
        const auto answer = answers.find(std::u16string(name));
        return answer == answers.end() ? kStoreContinue : answer->second;
    }
    bool IsSupportedEvent(std::uint16_t eventId) const override { return supportedEvents.count(eventId) != 0; }
    bool IsRequiredProperty(std::u16string_view name) const override
    {
        asked.emplace_back(name);
        return requiredProperties.empty() || requiredProperties.count(std::u16string(name)) != 0;
    }

    std::set<std::uint16_t> supportedEvents;
    std::set<std::u16string> requiredProperties;
    std::map<std::u16string, std::uint32_t> answers;
    std::vector<Stored> stored;
    mutable std::vector<std::u16string> asked;
};

}  // namespace Morvane::Dravik::CryptominingProtection::Providers::Windows::Testing
