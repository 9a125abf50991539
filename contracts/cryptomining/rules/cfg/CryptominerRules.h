#pragma once

// The cryptominer rules document ("rules.xml", root element "cp:CryptominerRules", schema
// "rules.xsd"): the rules that mark a process as a suspected cryptominer, and the switches
// read when one is found.
//
//     auto rules = LoadCryptominerRulesFile(dataFolder / "rules.xml");   // null on failure
//     for (const Rule& rule : rules->Rule) { ... rule.RuleMetadata.ID ... rule.Condition ... }
//     SaveCryptominerRulesFile(path, *rules, CryptominerRulesNamespaces(), "CryptominerRules");
//
// A load validates against "rules.xsd" whatever the document names and gives null, never a
// partly read document, when the text is not well-formed, does not validate, or a number
// does not convert. A save is validated before anything is written; a file save replaces
// the file whole or leaves it as it was. The document element's name is not looked at (the
// schema is). Members are declared in alphabetical order, BoundMembers in the schema's
// order, which is the order of writing. Copies are deep.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/settings/BoundTypeFunctions.h"
#include "config/xml/Namespaces.h"
#include "contracts/cryptomining/rules/cfg/Condition.h"

namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg {

struct RuleMetadata {
    std::uint32_t ID{};  // removes the rule in an update; meant to be unique, not checked
    std::string Name;    // reported with a detection
    bool ShouldAlertUser{};  // true: a detection alerts the user; false: telemetry only

    static constexpr std::string_view TypeName = "RuleMetadata";
    static const std::optional<Uri>& Namespace() { return CryptominerRulesNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("ID", &RuleMetadata::ID), Member("Name", &RuleMetadata::Name),
                          Member("ShouldAlertUser", &RuleMetadata::ShouldAlertUser)};
    }
    friend bool operator==(const RuleMetadata&, const RuleMetadata&) = default;
};

struct Rule {
    ConditionList Condition;  // in document order; may be empty
    Cfg::RuleMetadata RuleMetadata;

    static constexpr std::string_view TypeName = "Rule";
    static const std::optional<Uri>& Namespace() { return CryptominerRulesNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("RuleMetadata", &Rule::RuleMetadata), Member("Condition", &Rule::Condition)};
    }
    friend bool operator==(const Rule&, const Rule&) = default;
};

struct CryptominerRules {
    // Stop a suspected cryptominer without asking, unless WaitForUserAction is true.
    bool AutoTerminate{};
    // Send the cryptomining events to analytics.
    bool CollectTelemetry{};
    std::vector<Cfg::Rule> Rule;  // in document order
    std::uint32_t Version{};
    // Present and true: wait for the user's decision on a suspected cryptominer.
    std::optional<bool> WaitForUserAction;

    static constexpr std::string_view TypeName = "CryptominerRules";
    static constexpr std::string_view DocumentSchema = "rules.xsd";
    static const std::optional<Uri>& Namespace() { return CryptominerRulesNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Version", &CryptominerRules::Version),
                          Member("AutoTerminate", &CryptominerRules::AutoTerminate),
                          Member("WaitForUserAction", &CryptominerRules::WaitForUserAction),
                          Member("CollectTelemetry", &CryptominerRules::CollectTelemetry),
                          Member("Rule", &CryptominerRules::Rule)};
    }
    friend bool operator==(const CryptominerRules&, const CryptominerRules&) = default;
};

// The file, root element and schema of the document, and the prefix map it is saved with:
// "cp" for the rules namespace with "rules.xsd".
inline constexpr std::string_view CryptominerRulesFileName = "rules.xml";
inline constexpr std::string_view CryptominerRulesRootElement = "CryptominerRules";
inline constexpr std::string_view CryptominerRulesSchemaFile = CryptominerRules::DocumentSchema;
inline constexpr std::string_view CryptominerRulesPrefix = "cp";

inline NamespaceMap CryptominerRulesNamespaces()
{
    return NamespaceMap{{std::string(CryptominerRulesPrefix),
                         {CryptominerRulesNamespace(), std::string(CryptominerRulesSchemaFile)}}};
}

MORVANE_BOUND_TYPE_FUNCTIONS(CryptominerRules, CryptominerRules)
MORVANE_BOUND_TYPE_FUNCTIONS(Rule, Rule)
MORVANE_BOUND_TYPE_FUNCTIONS(RuleMetadata, RuleMetadata)

}  // namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg
