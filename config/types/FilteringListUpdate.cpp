/*
 * Loads update documents for a filtering list and holds the compiled family code of their class.
 */
#include "config/types/FilteringListUpdate.h"

#include "config/xml/XmlBinding.h"

namespace Morvane::Dravik::Tervalis::Cfg {

std::unique_ptr<FilteringListUpdate> LoadFilteringListUpdate(std::istream& stream,
                                                             const std::filesystem::path& schemaFolder)
{
    // Names the concrete class, since these documents need no xsi:type to select one.
    return LoadXml<FilteringListUpdate>(stream, schemaFolder);
}

}  // namespace Morvane::Dravik::Tervalis::Cfg

namespace Morvane::Dravik {
// Covers this level only; the FamilyRoot of Update is instantiated in Update.cpp.
template class FamilyClass<Tervalis::Cfg::FilteringListUpdate, Tervalis::Cfg::Update>;
}  // namespace Morvane::Dravik
