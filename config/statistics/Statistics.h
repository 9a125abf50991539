#pragma once

// The statistics document ("statistics.xml" in the data folder's "Statistics" subfolder,
// schema "statistics.xsd"): the event counter and the recorded events, oldest first.
//
// It is saved under the root element that its schema declares, "TervalisStatistics"
// (StatisticsRootElement), so that a saved file validates and loads at the next start. The
// loaders also accept a file whose root element is "Statistics", as earlier versions wrote it.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <vector>

#include "config/settings/BoundTypeFunctions.h"
#include "config/statistics/Event.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis::Statistics {

class Statistics {
public:
    // The recorded events; an element whose xsi:type names no event class is skipped.
    std::vector<ClonePtr<Tervalis::Statistics::Event>> Event;
    // The number the next new event receives.
    std::uint32_t Id{};

    static constexpr std::string_view TypeName = "Statistics";
    static constexpr std::string_view DocumentSchema = "statistics.xsd";
    static const std::optional<Uri>& Namespace() { return StatisticsNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Id", &Statistics::Id), Member("Event", &Statistics::Event)};
    }
    friend bool operator==(const Statistics&, const Statistics&) = default;
};

MORVANE_BOUND_TYPE_READ_WRITE_SAVE(Statistics, Statistics)

// Parse (validating against "statistics.xsd"), then build; null on any failure.
std::unique_ptr<Statistics> LoadStatistics(std::istream& input, const std::filesystem::path& schemaFolder);
std::unique_ptr<Statistics> LoadStatisticsFile(const std::filesystem::path& path);

}  // namespace Morvane::Dravik::Tervalis::Statistics
