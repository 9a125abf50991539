#pragma once

// A cryptominer rules update (root element "cp:Update", schema "rules_update.xsd"): one
// numbered change to the rules document, with rules to add, identifiers of rules to remove,
// and the document's new Version and CollectTelemetry.
//
//     auto update = LoadCryptominerRulesUpdate(text, dataFolder);       // null on failure
//     CryptominerRules next = ApplyCryptominerRulesUpdate(*current, *update);
//
// Loading and saving behave as for the rules document (CryptominerRules.h): validated
// against "rules_update.xsd" whatever the document names; a Date that is no day, a Remove
// or an ID that is no number fails the load. An update whose Date was never set cannot be
// saved.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "config/settings/BoundTypeFunctions.h"
#include "config/xml/Namespaces.h"
#include "contracts/cryptomining/rules/cfg/CryptominerRules.h"

namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg {

struct CryptominerRulesUpdate {
    std::vector<Rule> Add;  // appended after the existing rules, in this order
    bool CollectTelemetry{};
    boost::gregorian::date Date;  // not-a-date-time until read; plays no part in applying
    std::vector<std::uint32_t> Remove;  // IDs of rules to drop, existing or added
    std::uint32_t Version{};

    static constexpr std::string_view TypeName = "CryptominerRulesUpdate";
    static constexpr std::string_view DocumentSchema = "rules_update.xsd";
    static const std::optional<Uri>& Namespace() { return CryptominerRulesNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Version", &CryptominerRulesUpdate::Version),
                          Member("Date", &CryptominerRulesUpdate::Date),
                          Member("CollectTelemetry", &CryptominerRulesUpdate::CollectTelemetry),
                          Member("Add", &CryptominerRulesUpdate::Add),
                          Member("Remove", &CryptominerRulesUpdate::Remove)};
    }
    friend bool operator==(const CryptominerRulesUpdate&, const CryptominerRulesUpdate&) = default;
};

// The root element and schema of an update, and the prefix map it is saved with: "cp" for
// the rules namespace with "rules_update.xsd".
inline constexpr std::string_view CryptominerRulesUpdateRootElement = "Update";
inline constexpr std::string_view CryptominerRulesUpdateSchemaFile = CryptominerRulesUpdate::DocumentSchema;

inline NamespaceMap CryptominerRulesUpdateNamespaces()
{
    return NamespaceMap{{std::string(CryptominerRulesPrefix),
                         {CryptominerRulesNamespace(), std::string(CryptominerRulesUpdateSchemaFile)}}};
}

// The next rules document: a deep copy of the current one with the update's Version and
// CollectTelemetry (AutoTerminate and WaitForUserAction stay), the update's Add rules
// appended in order, and then every rule, old or added, whose ID the update removes
// dropped, the others keeping their order. A Remove that matches no rule changes nothing;
// the update's Date is not used.
inline CryptominerRules ApplyCryptominerRulesUpdate(const CryptominerRules& current,
                                                    const CryptominerRulesUpdate& update)
{
    CryptominerRules next = current;
    next.Version = update.Version;
    next.CollectTelemetry = update.CollectTelemetry;
    next.Rule.insert(next.Rule.end(), update.Add.begin(), update.Add.end());
    std::erase_if(next.Rule, [&update](const Rule& rule) {
        return std::find(update.Remove.begin(), update.Remove.end(), rule.RuleMetadata.ID) != update.Remove.end();
    });
    return next;
}

MORVANE_BOUND_TYPE_FUNCTIONS(CryptominerRulesUpdate, CryptominerRulesUpdate)

}  // namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg
