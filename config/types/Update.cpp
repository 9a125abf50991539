#include "config/types/Update.h"

#include "config/types/FilteringListUpdate.h"

namespace Morvane::Dravik::Tervalis::Cfg {

// The classes in the order the factory tries them. The payloads of the settings documents
// join here as they are defined: TervalisUpdate first, then these two, then
// MLAnalysisUpdate, FileProtectionUpdate, SelfDefenseUpdate, VendorProtectionUpdate.
std::unique_ptr<Update> Update::Create(const XmlDomDocument&, const XmlDomElement& element)
{
    return CreateFromXsiType<Update, FilteringListUpdate, Update>(element);
}

std::unique_ptr<Update> CreateUpdate(const XmlDomDocument& document, const XmlDomElement& element)
{
    return Update::Create(document, element);
}

}  // namespace Morvane::Dravik::Tervalis::Cfg
