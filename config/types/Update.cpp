/*
 * Ties the update payload classes together: the factory chooses one by xsi:type, and the family
 * code of the base and of most payloads is instantiated at the end. The payload headers are
 * included here because creating an object needs its complete class, while Update.h only declares
 * the names.
 */
#include "config/types/Update.h"

#include "config/settings/FileProtectionUpdate.h"
#include "config/settings/MLAnalysisUpdate.h"
#include "config/settings/SelfDefenseUpdate.h"
#include "config/settings/TervalisUpdate.h"
#include "config/settings/VendorProtectionUpdate.h"
#include "config/types/FilteringListUpdate.h"

namespace Morvane::Dravik::Tervalis::Cfg {

// The classes in the order the factory tries them.
std::unique_ptr<Update> Update::Create(const XmlDomDocument&, const XmlDomElement& element)
{
    // Update is itself a candidate, so a plain update can be created. A new payload class needs an
    // entry here and a Visit overload in UpdateVisitor.
    return CreateFromXsiType<Update, TervalisUpdate, FilteringListUpdate, Update, ML::Cfg::MLAnalysisUpdate,
                             Protection::Cfg::FileProtectionUpdate, Protection::Cfg::SelfDefenseUpdate,
                             Protection::Cfg::VendorProtectionUpdate>(element);
}

std::unique_ptr<Update> CreateUpdate(const XmlDomDocument& document, const XmlDomElement& element)
{
    return Update::Create(document, element);
}

}  // namespace Morvane::Dravik::Tervalis::Cfg

namespace Morvane::Dravik {
template class FamilyRoot<Tervalis::Cfg::Update, Tervalis::Cfg::UpdateVisitor>;
// FilteringListUpdate is absent because its own source file instantiates it; a second explicit
// instantiation would break the one-definition rule.
template class FamilyClass<Tervalis::Cfg::TervalisUpdate, Tervalis::Cfg::Update>;
template class FamilyClass<Tervalis::Protection::Cfg::SelfDefenseUpdate, Tervalis::Cfg::Update>;
template class FamilyClass<Tervalis::Protection::Cfg::FileProtectionUpdate, Tervalis::Cfg::Update>;
template class FamilyClass<Tervalis::Protection::Cfg::VendorProtectionUpdate, Tervalis::Cfg::Update>;
template class FamilyClass<Tervalis::ML::Cfg::MLAnalysisUpdate, Tervalis::Cfg::Update>;
}  // namespace Morvane::Dravik
