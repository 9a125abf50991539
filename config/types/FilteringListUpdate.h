#pragma once

// The update of one filtering list: a version, a date and the items to add to and remove
// from the list (paths, SHA-1 texts or connections, as the list holds; not checked here).
// Schema: filtering_list_update.xsd, root element "Update".

#include <filesystem>
#include <istream>
#include <memory>
#include <tuple>

#include "config/types/PathDiffs.h"
#include "config/types/Update.h"

namespace Morvane::Dravik::Tervalis::Cfg {

class FilteringListUpdate final : public FamilyClass<FilteringListUpdate, Update> {
public:
    StringDiff Items;

    static constexpr std::string_view TypeName = "FilteringListUpdate";
    static constexpr std::string_view DocumentSchema = "filtering_list_update.xsd";
    static constexpr auto BoundMembers() { return std::tuple{Member("Items", &FilteringListUpdate::Items)}; }
};

// The update in the stream, validated against filtering_list_update.xsd; null on any failure.
std::unique_ptr<FilteringListUpdate> LoadFilteringListUpdate(std::istream& stream,
                                                             const std::filesystem::path& schemaFolder);

}  // namespace Morvane::Dravik::Tervalis::Cfg

// The family's virtual operations, and the member readers and writers behind them, are
// compiled once, in FilteringListUpdate.cpp, rather than in every file that makes one of its objects.
namespace Morvane::Dravik {
extern template class FamilyClass<Tervalis::Cfg::FilteringListUpdate, Tervalis::Cfg::Update>;
}  // namespace Morvane::Dravik
