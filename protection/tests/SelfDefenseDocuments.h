#pragma once

// Self-defense documents for the tests of the components that read them, built field by field.
//
//   auto document = SelfDefenseDocument();
//   document->Processes.Untrusted.Signed.push_back(UntrustedEntry("*\\cmd.exe", CommandRule({"-", "/"}, {"c"})));

#include "config/settings/SelfDefense.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

inline std::shared_ptr<Cfg::SelfDefense> SelfDefenseDocument()
{
    return std::make_shared<Cfg::SelfDefense>();
}

inline Cfg::CommandLineRule CommandRule(std::vector<std::string> symbols, std::vector<std::string> scripts,
                                        std::vector<std::string> multis = {})
{
    Cfg::CommandLineRule rule;
    rule.Symbol = std::move(symbols);
    rule.Script = std::move(scripts);
    rule.Multi = std::move(multis);
    return rule;
}

inline Cfg::UntrustedProcess UntrustedEntry(std::string name, std::optional<Cfg::CommandLineRule> rule = std::nullopt)
{
    Cfg::UntrustedProcess entry;
    entry.Name = std::move(name);
    entry.CommandLineRule = std::move(rule);
    return entry;
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
