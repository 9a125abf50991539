/*
 * Gives the filtering list family its compiled part: small functions that hand enum, load and save
 * work to the generic binding templates, and the factory that turns xsi:type into a list class.
 * CreateFilteringList goes through that factory, while loading and saving treat a list as its base
 * class. The functions keep no state, so they can be called in any order.
 */
#include "config/types/FilteringList.h"

#include "config/xml/XmlBinding.h"

namespace Morvane::Dravik::Tervalis::Cfg {

std::string_view FilterReasonToString(FilterReason reason)
{
    // FilterReason(6) gives "MANUAL", while FilterReason(8), one past the last entry, gives
    // "unknown".
    return EnumToString(reason);
}

bool ReadOptionalFilterReason(const XmlDomDocument& document, const XmlDomElement& element,
                              std::optional<FilterReason>& value, std::string_view name)
{
    return ValueCodec<std::optional<FilterReason>>::Read(document, element, value, name);
}

bool WriteOptionalFilterReason(XmlDomDocument& document, XmlDomElement& parent, const std::optional<FilterReason>& value,
                               std::string_view name, const NamespaceMap& namespaces)
{
    return ValueCodec<std::optional<FilterReason>>::Write(document, parent, value, name, namespaces);
}

std::unique_ptr<FilteringList> FilteringList::Create(const XmlDomDocument&, const XmlDomElement& element)
{
    // The base is named twice: first as the family, then as a candidate of its own. A new list
    // class must be added here too, or its xsi:type selects nothing.
    return CreateFromXsiType<FilteringList, ConnectionFilteringList, FilteringList, HashFilteringList,
                             PathFilteringList>(element);
}

std::unique_ptr<FilteringList> CreateFilteringList(const XmlDomDocument& document, const XmlDomElement& element)
{
    return FilteringList::Create(document, element);
}

std::unique_ptr<FilteringList> LoadFilteringList(std::istream& stream, const std::filesystem::path& schemaFolder)
{
    // The base is the type argument because the concrete class is known only once the root element
    // has been read.
    return LoadXml<FilteringList>(stream, schemaFolder);
}

bool SaveFilteringList(std::ostream& stream, const FilteringList& list, const NamespaceMap& namespaces,
                       const std::string& rootName)
{
    return SaveXml(stream, list, namespaces, rootName);
}

}  // namespace Morvane::Dravik::Tervalis::Cfg

namespace Morvane::Dravik {
// These match the extern declarations in the header; without them, files that rely on those would
// not link.
template class FamilyRoot<Tervalis::Cfg::FilteringList, Tervalis::Cfg::FilteringListVisitor>;
template class FamilyClass<Tervalis::Cfg::PathFilteringList, Tervalis::Cfg::FilteringList>;
template class FamilyClass<Tervalis::Cfg::HashFilteringList, Tervalis::Cfg::FilteringList>;
template class FamilyClass<Tervalis::Cfg::ConnectionFilteringList, Tervalis::Cfg::FilteringList>;
}  // namespace Morvane::Dravik
