/*
 * Holds the parts of the filtering-list updaters that do not depend on the list type: the prefix
 * map used when saving, and the token scan that recovers paths from a stored text. It also
 * instantiates the updater templates for the three list kinds.
 */
#include "updates/FilteringListUpdater.h"

#include "config/settings/SettingsDocuments.h"
#include "updates/ConfigurationTokens.h"

namespace Morvane::Dravik::Tervalis {

NamespaceMap FilteringListNamespaces()
{
    NamespaceMap map;
    map["cfg"] = {ConfigurationNamespace(), std::string(Cfg::FilteringList::DocumentSchema)};
    map["common"] = {ConfigurationNamespace(), std::string(CommonSchemaFile)};
    return map;
}

bool CollectOldPaths(const std::string& text, std::vector<Cfg::PathInfo>& paths)
{
    const auto tokens = SplitTokens(text);
    if (std::find(tokens.begin(), tokens.end(), "Hash") != tokens.end()) {
        return false;
    }
    // The bound i + 1 keeps the value in range, so a "Path" as the last token adds nothing. The
    // extra step passes over the value: the tokens Path, a, Path, b give a and b.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] == "Path") {
            paths.push_back(Cfg::PathInfo{tokens[i + 1], std::nullopt});
            ++i;
        }
    }
    return true;
}

template class XMLUpdater<Cfg::PathFilteringList>;
template class XMLUpdater<Cfg::HashFilteringList>;
template class XMLUpdater<Cfg::ConnectionFilteringList>;
template class XMLFileUpdater<Cfg::PathFilteringList>;
template class XMLFileUpdater<Cfg::HashFilteringList>;
template class XMLFileUpdater<Cfg::ConnectionFilteringList>;
template class FilteringListUpdater<Cfg::PathFilteringList>;
template class FilteringListUpdater<Cfg::HashFilteringList>;
template class FilteringListUpdater<Cfg::ConnectionFilteringList>;

}  // namespace Morvane::Dravik::Tervalis
