/*
 * Turns the self-defense settings into an ordered rule table and splits command lines by the first
 * rule that fits the image. Update publishes a finished table through a shared pointer, and Parse
 * works on the table it picked up at its start. The splitting itself is left to ParseWithRule.
 */
#include "protection/commandline/CommandLineParser.h"

#include "common/logging/Logger.h"
#include "common/windows/PathMask.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/text/TextConversion.h"
#include "protection/commandline/DescribeProcessCommandLine.h"

#include <algorithm>
#include <mutex>
#include <sstream>

namespace Morvane::Dravik::Tervalis {

namespace {

std::vector<std::wstring> ToWide(const std::vector<std::string>& texts)
{
    std::vector<std::wstring> wide;
    wide.reserve(texts.size());
    for (const std::string& text : texts) {
        wide.push_back(Platform::Text::Utf8ToWide(text));
    }
    return wide;
}

}  // namespace

// Holds the lock only while copying the pointer. The copy keeps the table alive after Update has
// replaced it, so matching and parsing run without the lock.
std::shared_ptr<const CommandLineParser::Rules> CommandLineParser::CurrentRules() const
{
    std::shared_lock lock(mutex_);
    return rules_;
}

boost::optional<ParsedCommandLine> CommandLineParser::Parse(const std::wstring& imagePath, const std::wstring& commandLine)
{
    if (commandLine.empty()) {
        return boost::none;
    }
    const std::shared_ptr<const Rules> rules = CurrentRules();
    const auto rule = std::find_if(rules->begin(), rules->end(), [&imagePath](const auto& entry) {
        return Common::Windows::PathMatchesMask(entry.first, imagePath);
    });
    if (rule == rules->end()) {
        return boost::none;
    }
    // The mask goes along as the rule key, which turns on the comma handling for rundll32.
    ParsedCommandLine parsed = ParseWithRule(commandLine, rule->second, rule->first);
    // The text is put together first, so that it reaches the log as one entry.
    std::ostringstream line;
    Common::Windows::WriteQuotedUtf8(line << "Parsed ", commandLine);
    DescribeProcessCommandLine(line << ": ", parsed);
    LOG_INFO << line.str();
    return parsed;
}

void CommandLineParser::Update(std::shared_ptr<Protection::Cfg::SelfDefense> /*previous*/,
                               std::shared_ptr<Protection::Cfg::SelfDefense> current)
{
    auto rules = std::make_shared<Rules>();
    // Without a current document the new table stays empty and still replaces the old one.
    if (current) {
        const auto& untrusted = current->Processes.Untrusted;
        for (const auto* list : {&untrusted.Signed, &untrusted.Unsigned}) {
            for (const Protection::Cfg::UntrustedProcess& entry : *list) {
                if (!entry.CommandLineRule) {
                    continue;
                }
                std::wstring mask = Platform::Text::Utf8ToWide(entry.Name);
                // Compares the exact text of the masks. A repeated mask could not be reached
                // anyway, since Parse stops at the first match.
                const bool known = std::any_of(rules->begin(), rules->end(),
                                               [&mask](const auto& rule) { return rule.first == mask; });
                if (!known) {
                    rules->emplace_back(std::move(mask),
                                        ParsingRule{ToWide(entry.CommandLineRule->Symbol), ToWide(entry.CommandLineRule->Script),
                                                    ToWide(entry.CommandLineRule->Multi)});
                }
            }
        }
    }
    // Taken only for the swap, so converting the settings does not hold up Parse.
    std::unique_lock lock(mutex_);
    rules_ = std::move(rules);
}

}  // namespace Morvane::Dravik::Tervalis
