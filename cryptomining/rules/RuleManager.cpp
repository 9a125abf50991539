/*
 * Keeps rules by ID, each with its metadata and the condition it owns, and answers whether a rule
 * holds for a process. AddRule takes the condition over, MatchRule evaluates it on demand, and
 * RemoveRule and ClearRules destroy it together with its entry.
 */
#include "cryptomining/rules/RuleManager.h"

#include "common/logging/Logger.h"

#include <utility>

namespace Morvane::Dravik::CryptominingProtection::Rules {

bool RuleManager::AddRule(const RuleMetadata& metadata, ConditionPtr condition)
{
    // Inserted without its condition at first; if the ID is taken, the stored rule stays unchanged
    // and the new condition is discarded.
    const auto [entry, inserted] = rules_.try_emplace(metadata.ID, Entry{metadata, nullptr});
    if (!inserted) {
        LOG_INFO << "Failed to add rule " << metadata << ": ID already exists";
        return false;
    }
    entry->second.Condition = std::move(condition);
    LOG_INFO << "Added rule: " << metadata;
    return true;
}

bool RuleManager::RemoveRule(std::uint32_t id)
{
    if (rules_.erase(id) == 0) {
        LOG_INFO << "Failed to remove rule " << id << ": Invalid ID ";
        return false;
    }
    LOG_INFO << "Removed rule with ID: " << id;
    return true;
}

void RuleManager::ClearRules()
{
    const auto count = rules_.size();
    rules_.clear();
    LOG_INFO << "Cleared " << count << " rule(s)!";
}

const RuleMetadata* RuleManager::MatchRule(std::uint32_t id, const ProcessId& pid)
{
    const auto found = rules_.find(id);
    // A rule stored with a null condition never matches.
    if (found == rules_.end() || !found->second.Condition || !found->second.Condition->IsSatisfied(pid)) {
        return nullptr;
    }
    // Points into the stored entry, so it must not be used once the rule is removed.
    return &found->second.Metadata;
}

}  // namespace Morvane::Dravik::CryptominingProtection::Rules
