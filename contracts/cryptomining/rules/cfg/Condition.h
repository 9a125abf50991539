#pragma once

// The conditions of a cryptominer rule: one polymorphic family, chosen in a document by the
// xsi:type of each `Condition` element. The base `Condition` tests nothing; `And` and `Or`
// combine nested conditions, `Timer` waits on one, and the seven others test one fact of a
// process (CPU usage, command line, DNS names, IPv4 and IPv6 destinations, destination
// ports, window visibility). What a condition means at run time is the rule engine's
// business, reached through the visitor:
//
//     class Builder : public ConditionVisitor {
//         void Visit(DNSRegex& condition) override { ... condition.Regex ... }
//     };
//     rule.Condition[0]->Accept(builder);
//
// A condition has one owner (a rule's list, an And or Or list, a Timer); copying an owner
// clones every nested condition. An element without xsi:type reads as a base Condition;
// one whose xsi:type names no class of the family (a prefix that the document element
// does not declare, for instance) is left out of its list, and leaves a Timer without its
// condition. Texts are UTF-8.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/settings/BoundTypeFunctions.h"
#include "config/xml/Binding.h"
#include "config/xml/Namespaces.h"

namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg {

class Condition;
class And;
class CPUUsage;
class CommandLine;
class DNSRegex;
class IPv4Addresses;
class IPv6Addresses;
class Or;
class Ports;
class Timer;
class WindowVisibility;

// One Visit per class of the family, each doing nothing unless overridden.
class ConditionVisitor {
public:
    virtual ~ConditionVisitor() = default;
    virtual void Visit(WindowVisibility&) {}
    virtual void Visit(Timer&) {}
    virtual void Visit(Ports&) {}
    virtual void Visit(Or&) {}
    virtual void Visit(IPv6Addresses&) {}
    virtual void Visit(IPv4Addresses&) {}
    virtual void Visit(DNSRegex&) {}
    virtual void Visit(CommandLine&) {}
    virtual void Visit(CPUUsage&) {}
    virtual void Visit(And&) {}
    virtual void Visit(Condition&) {}
};

class Condition : public FamilyRoot<Condition, ConditionVisitor> {
public:
    using Visitor = ConditionVisitor;

    static constexpr std::string_view TypeName = "Condition";
    static const std::optional<Uri>& Namespace() { return CryptominerRulesNamespace(); }
    static constexpr auto BoundMembers() { return std::tuple{}; }
    // The factory: And, CPUUsage, CommandLine, Condition, DNSRegex, IPv4Addresses,
    // IPv6Addresses, Or, Ports, Timer, WindowVisibility, as the element's xsi:type selects
    // (none: Condition; one naming no class: null).
    static std::unique_ptr<Condition> Create(const XmlDomDocument& document, const XmlDomElement& element);
};

using ConditionPtr = ClonePtr<Condition>;
using ConditionList = std::vector<ConditionPtr>;

// A port range from Min to Max, both included. Ports lie in 0..65535 (the schema's Port);
// Min greater than Max is left to the rule engine to refuse.
struct PortRange {
    std::int32_t Max{};
    std::int32_t Min{};

    static constexpr std::string_view TypeName = "PortRange";
    static const std::optional<Uri>& Namespace() { return CryptominerRulesNamespace(); }
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Min", &PortRange::Min), Member("Max", &PortRange::Max)};
    }
    friend bool operator==(const PortRange&, const PortRange&) = default;
};

class And final : public FamilyClass<And, Cfg::Condition> {
public:
    ConditionList Condition;  // one at least in a valid document

    static constexpr std::string_view TypeName = "And";
    static constexpr auto BoundMembers() { return std::tuple{Member("Condition", &And::Condition)}; }
};

class Or final : public FamilyClass<Or, Cfg::Condition> {
public:
    ConditionList Condition;  // one at least in a valid document

    static constexpr std::string_view TypeName = "Or";
    static constexpr auto BoundMembers() { return std::tuple{Member("Condition", &Or::Condition)}; }
};

class Timer final : public FamilyClass<Timer, Cfg::Condition> {
public:
    ConditionPtr Condition;  // null when the document's xsi:type named no class
    std::uint32_t ExpiryTimeSeconds{};

    static constexpr std::string_view TypeName = "Timer";
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("ExpiryTimeSeconds", &Timer::ExpiryTimeSeconds),
                          Member("Condition", &Timer::Condition)};
    }
};

// CPU usage in percent; the rule engine takes an absent Min as 0 and an absent Max as 100.
class CPUUsage final : public FamilyClass<CPUUsage, Cfg::Condition> {
public:
    std::optional<std::uint32_t> Max;
    std::optional<std::uint32_t> Min;

    static constexpr std::string_view TypeName = "CPUUsage";
    static constexpr auto BoundMembers()
    {
        return std::tuple{Member("Min", &CPUUsage::Min), Member("Max", &CPUUsage::Max)};
    }
};

class CommandLine final : public FamilyClass<CommandLine, Cfg::Condition> {
public:
    std::vector<std::string> Regex;

    static constexpr std::string_view TypeName = "CommandLine";
    static constexpr auto BoundMembers() { return std::tuple{Member("Regex", &CommandLine::Regex)}; }
};

class DNSRegex final : public FamilyClass<DNSRegex, Cfg::Condition> {
public:
    std::vector<std::string> Regex;

    static constexpr std::string_view TypeName = "DNSRegex";
    static constexpr auto BoundMembers() { return std::tuple{Member("Regex", &DNSRegex::Regex)}; }
};

// Ranges written as address/prefix length ("10.1.0.0/16"), kept as written.
class IPv4Addresses final : public FamilyClass<IPv4Addresses, Cfg::Condition> {
public:
    std::vector<std::string> IPRange;

    static constexpr std::string_view TypeName = "IPv4Addresses";
    static constexpr auto BoundMembers() { return std::tuple{Member("IPRange", &IPv4Addresses::IPRange)}; }
};

// Ranges written as address/prefix length ("2001:db8:abcd:12::0/64"), kept as written.
class IPv6Addresses final : public FamilyClass<IPv6Addresses, Cfg::Condition> {
public:
    std::vector<std::string> IPRange;

    static constexpr std::string_view TypeName = "IPv6Addresses";
    static constexpr auto BoundMembers() { return std::tuple{Member("IPRange", &IPv6Addresses::IPRange)}; }
};

class Ports final : public FamilyClass<Ports, Cfg::Condition> {
public:
    std::vector<Cfg::PortRange> PortRange;

    static constexpr std::string_view TypeName = "Ports";
    static constexpr auto BoundMembers() { return std::tuple{Member("PortRange", &Ports::PortRange)}; }
};

class WindowVisibility final : public FamilyClass<WindowVisibility, Cfg::Condition> {
public:
    bool IsVisible{};

    static constexpr std::string_view TypeName = "WindowVisibility";
    static constexpr auto BoundMembers() { return std::tuple{Member("IsVisible", &WindowVisibility::IsVisible)}; }
};

inline std::unique_ptr<Condition> Condition::Create(const XmlDomDocument&, const XmlDomElement& element)
{
    return CreateFromXsiType<Condition, And, CPUUsage, CommandLine, Condition, DNSRegex, IPv4Addresses,
                             IPv6Addresses, Or, Ports, Timer, WindowVisibility>(element);
}

// The condition that the element's xsi:type names, not yet read; null when it names none.
inline std::unique_ptr<Condition> CreateConditionByType(const XmlDomDocument& document, const XmlDomElement& element)
{
    return Condition::Create(document, element);
}

MORVANE_BOUND_TYPE_FUNCTIONS(Condition, Condition)
MORVANE_BOUND_TYPE_FUNCTIONS(And, And)
MORVANE_BOUND_TYPE_FUNCTIONS(Or, Or)
MORVANE_BOUND_TYPE_FUNCTIONS(Timer, Timer)
MORVANE_BOUND_TYPE_FUNCTIONS(CPUUsage, CPUUsage)
MORVANE_BOUND_TYPE_FUNCTIONS(CommandLine, CommandLine)
MORVANE_BOUND_TYPE_FUNCTIONS(DNSRegex, DNSRegex)
MORVANE_BOUND_TYPE_FUNCTIONS(IPv4Addresses, IPv4Addresses)
MORVANE_BOUND_TYPE_FUNCTIONS(IPv6Addresses, IPv6Addresses)
MORVANE_BOUND_TYPE_FUNCTIONS(Ports, Ports)
MORVANE_BOUND_TYPE_FUNCTIONS(PortRange, PortRange)
MORVANE_BOUND_TYPE_FUNCTIONS(WindowVisibility, WindowVisibility)

}  // namespace Morvane::Dravik::CryptominingProtection::Rules::Cfg
