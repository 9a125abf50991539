#pragma once

// The base of every update payload: a version number and a date. Every payload class
// derives from it (FamilyClass<Payload, Update>), so every update document starts with
// "Version" and "Date"; each payload has a schema of its own whose global element "Update"
// has the payload's type, so its documents need no xsi:type.

#include <cstdint>
#include <memory>
#include <tuple>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "config/xml/Binding.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::Tervalis {
namespace Cfg {
class Update;
class TervalisUpdate;
class FilteringListUpdate;
}  // namespace Cfg
namespace ML::Cfg {
class MLAnalysisUpdate;
}
namespace Protection::Cfg {
class FileProtectionUpdate;
class SelfDefenseUpdate;
class VendorProtectionUpdate;
}  // namespace Protection::Cfg
}  // namespace Morvane::Dravik::Tervalis

namespace Morvane::Dravik::Tervalis::Cfg {

class UpdateVisitor {
public:
    virtual ~UpdateVisitor() = default;
    virtual void Visit(Protection::Cfg::VendorProtectionUpdate&) {}
    virtual void Visit(Protection::Cfg::SelfDefenseUpdate&) {}
    virtual void Visit(Protection::Cfg::FileProtectionUpdate&) {}
    virtual void Visit(ML::Cfg::MLAnalysisUpdate&) {}
    virtual void Visit(FilteringListUpdate&) {}
    virtual void Visit(TervalisUpdate&) {}
    virtual void Visit(Update&) {}
};

class Update : public FamilyRoot<Update, UpdateVisitor> {
public:
    using Visitor = UpdateVisitor;

    boost::gregorian::date Date;  // required: an update without a date cannot be written
    std::uint32_t Version = 0;

    static constexpr std::string_view TypeName = "Update";
    static const std::optional<Uri>& Namespace() { return ConfigurationNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Version", &Update::Version), Member("Date", &Update::Date)};
    }
    // The factory: the payload class that the element's xsi:type selects (none: Update).
    static std::unique_ptr<Update> Create(const XmlDomDocument& document, const XmlDomElement& element);
};

std::unique_ptr<Update> CreateUpdate(const XmlDomDocument& document, const XmlDomElement& element);

}  // namespace Morvane::Dravik::Tervalis::Cfg

// The family's virtual operations, and the member readers and writers behind them, are
// compiled once, in Update.cpp, rather than in every file that makes one of its objects.
namespace Morvane::Dravik {
extern template class FamilyRoot<Tervalis::Cfg::Update, Tervalis::Cfg::UpdateVisitor>;
}  // namespace Morvane::Dravik
