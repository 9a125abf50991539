// The registry monitor's process-state conditions: registry items protected only while a
// process whose image path matches the condition's matcher runs. Everything here runs in tasks
// on the "rules" executor.

#include "protection/registrymonitor/windows/RegistryMonitor.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "protection/conditions/ProcessStateMatcher.h"
#include "protection/settingstext/SettingsText.h"
#include "protection/settingstext/SortedDifference.h"

#include <exception>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace {

using Common::Windows::EscapedUtf8;

std::string Quoted(const std::string& matcher)
{
    return "\"" + SettingsTextForLog(matcher) + "\"";
}

// Returns nothing for an item that cannot be converted, so the callers leave out that one item and
// go on with the rest of the condition.
std::optional<std::wstring> ConditionItemText(const std::string& item, const std::string& matcher)
{
    auto wide = SettingsTextToWide(item);
    if (!wide) {
        LOG_ERROR << "Skipping the registry item '" << SettingsTextForLog(item) << "' of the process state condition "
                  << Quoted(matcher) << ": it is not valid UTF-8";
    }
    return wide;
}

}  // namespace

// Reduces a document to its conditions, keyed by matcher, with the key and value lists of each. A
// null document, or one without conditional protection, gives an empty map, which
// ApplyConditionDifference then reads as no conditions at all.
RegistryMonitor::ConditionMap RegistryMonitor::BuildConditionMap(const std::shared_ptr<Cfg::SelfDefense>& document)
{
    ConditionMap map;
    if (document && document->ConditionalProtection) {
        for (const Cfg::ProcessStateCondition& condition : document->ConditionalProtection->ProcessStateCondition) {
            map.emplace(condition.ProcessMatcher, ConditionLists{condition.Registry.Key, condition.Registry.Value});
        }
    }
    return map;
}

// An exception derived from std::exception ends only the task that threw it: it is logged here and
// does not reach the executor. The steps the task took before it stay done.
void RegistryMonitor::Post(std::function<void()> task)
{
    executor_.Post([task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& error) {
            LOG_ERROR << "Registry monitor task failed: " << error.what();
        }
    });
}

bool RegistryMonitor::IsConditionProcessRunning(const std::string& matcher)
{
    // A matcher that is not well-formed UTF-8 gets its error line here; the collection logs a
    // malformed regular expression itself and answers false.
    return ProcessMatcherText(matcher) && processInfoCollection_.IsImageRunning(matcher);
}

// These two sets hold the items whose rule the driver accepted, for all conditions together. They
// are separate from conditions_, which holds each condition's items whether or not its process
// runs.
std::unordered_set<std::wstring>& RegistryMonitor::ConditionSet(ItemKind kind)
{
    return kind == ItemKind::Key ? conditionKeys_ : conditionValues_;
}

// Compares the two maps by matcher. With old matchers "a" and "b" and new ones "b" and "c", "c" is
// added, "a" is removed and "b" goes to the update, which compares its item lists. A changed
// matcher text therefore counts as one condition removed and another added.
void RegistryMonitor::ApplyConditionDifference(const ConditionMap& oldMap, const ConditionMap& newMap)
{
    for (const auto& [matcher, lists] : newMap) {
        if (!oldMap.contains(matcher)) {
            AddRegistryProcessStateCondition(matcher, lists);
        }
    }
    for (const auto& [matcher, lists] : oldMap) {
        if (!newMap.contains(matcher)) {
            RemoveRegistryProcessStateCondition(matcher, lists);
        }
    }
    for (const auto& [matcher, lists] : newMap) {
        if (oldMap.contains(matcher)) {
            UpdateRegistryProcessStateCondition(matcher, lists, oldMap);
        }
    }
}

void RegistryMonitor::AddRegistryProcessStateCondition(const std::string& matcher, const ConditionLists& lists)
{
    // Asked once for the whole condition. Items go to the driver now only when a matching process
    // already runs; otherwise they are just recorded, and MatchConditions turns them on at a later
    // start.
    const bool running = IsConditionProcessRunning(matcher);
    ConditionItems entry;
    const auto add = [&](ItemKind kind, const std::vector<std::string>& items, std::unordered_set<std::wstring>& into) {
        for (const std::string& item : items) {
            const auto wide = ConditionItemText(item, matcher);
            if (!wide) {
                continue;
            }
            if (running) {
                TurnConditionItemOn(kind, *wide);
            } else {
                LOG_INFO << "Skipping monitoring of " << EscapedUtf8(*wide) << " because " << Quoted(matcher)
                         << " condition process is not running.";
            }
            // Recorded even when the process is not running or the driver refused the rule, since
            // MatchConditions takes its items from this entry at the next start.
            into.insert(*wide);
        }
    };
    add(ItemKind::Key, lists.keys, entry.keys);
    add(ItemKind::Value, lists.values, entry.values);
    conditions_.emplace(matcher, std::move(entry));
    LOG_INFO << "Successfully added registry process state condition for " << SettingsTextForLog(matcher);
}

// Works from the lists of the old document and turns off what is in force; for an item that is not
// in force TurnConditionItemOff only writes a line.
void RegistryMonitor::RemoveRegistryProcessStateCondition(const std::string& matcher, const ConditionLists& lists)
{
    for (const auto& [kind, items] : {std::pair{ItemKind::Key, &lists.keys}, std::pair{ItemKind::Value, &lists.values}}) {
        for (const std::string& item : *items) {
            if (const auto wide = ConditionItemText(item, matcher)) {
                TurnConditionItemOff(kind, *wide);
            }
        }
    }
    // The condition goes even when the driver did not remove a rule. Such an item stays in the
    // in-force set, where UnmonitorAllConditionItems still finds it.
    conditions_.erase(matcher);
    LOG_INFO << "Successfully removed registry process state condition for " << SettingsTextForLog(matcher);
}

// Changes an existing condition in place by the difference of its lists. With old keys A and B and
// new keys B and C, C is added, A is dropped and the rule of B is not touched. Without both the
// old lists and a recorded entry it logs an error and changes nothing.
void RegistryMonitor::UpdateRegistryProcessStateCondition(const std::string& matcher, const ConditionLists& lists,
                                                          const ConditionMap& oldMap)
{
    const auto old = oldMap.find(matcher);
    if (old == oldMap.end()) {
        LOG_ERROR << "Not updating registry process state condition for " << Quoted(matcher)
                  << " because previous condition cannot be found";
        return;
    }
    const auto entry = conditions_.find(matcher);
    if (entry == conditions_.end()) {
        LOG_ERROR << "Not updating registry process state condition for " << Quoted(matcher)
                  << " because it cannot be found";
        return;
    }
    const bool running = IsConditionProcessRunning(matcher);
    const auto apply = [&](ItemKind kind, const std::vector<std::string>& newItems,
                           const std::vector<std::string>& oldItems, std::unordered_set<std::wstring>& items) {
        for (const std::string& item : SortedDifference(newItems, oldItems)) {
            const auto wide = ConditionItemText(item, matcher);
            if (!wide) {
                continue;
            }
            if (running) {
                TurnConditionItemOn(kind, *wide);
            } else {
                LOG_INFO << "Skipping monitoring of " << EscapedUtf8(*wide) << " because " << Quoted(matcher)
                         << " condition process is not running.";
            }
            items.insert(*wide);
        }
        for (const std::string& item : SortedDifference(oldItems, newItems)) {
            if (const auto wide = ConditionItemText(item, matcher)) {
                TurnConditionItemOff(kind, *wide);
                // The entry loses the item whatever the driver answers, so a later start does not
                // turn it on again for this condition.
                items.erase(*wide);
            }
        }
    };
    apply(ItemKind::Key, lists.keys, old->second.keys, entry->second.keys);
    apply(ItemKind::Value, lists.values, old->second.values, entry->second.values);
    LOG_INFO << "Successfully updated registry process state condition for " << SettingsTextForLog(matcher);
}

// The in-force set keeps one rule per item: when two matching conditions list the same key, the
// second request ends here. A refused rule is not recorded, so the next matching start tries it
// again.
void RegistryMonitor::TurnConditionItemOn(ItemKind kind, const std::wstring& item)
{
    auto& inForce = ConditionSet(kind);
    if (inForce.contains(item)) {
        LOG_INFO << "Not monitoring of " << EscapedUtf8(item) << " because it was already monitored";
        return;
    }
    if (AddRule(kind, item, std::nullopt)) {
        inForce.insert(item);
    }
}

void RegistryMonitor::TurnConditionItemOff(ItemKind kind, const std::wstring& item)
{
    auto& inForce = ConditionSet(kind);
    if (!inForce.contains(item)) {
        LOG_INFO << "Skipping un-monitoring of " << EscapedUtf8(item) << " because it was already not monitored";
        return;
    }
    // On failure the item stays recorded as in force, so a later stop asks the driver again.
    if (RemoveRule(kind, item)) {
        inForce.erase(item);
    }
}

// Tests the path against every recorded condition, so one process can switch the items of several.
// The two calls it makes change the in-force sets and not conditions_, which keeps the loops over
// it valid.
void RegistryMonitor::MatchConditions(const std::wstring& imagePath, bool started)
{
    for (const auto& [matcher, items] : conditions_) {
        // A matcher that cannot be made has its error line and matches nothing.
        const std::optional<ProcessStateMatcher> expression = ProcessStateMatcher::Make(matcher);
        if (!expression || !expression->Matches(imagePath)) {
            continue;
        }
        LOG_INFO << "Found a matching process state condition for " << Quoted(matcher)
                 << (started ? ", monitoring registries..." : ", un-monitoring registries...");
        // The pairs hold pointers so that the item sets are not copied.
        for (const auto& [kind, set] : {std::pair{ItemKind::Key, &items.keys}, std::pair{ItemKind::Value, &items.values}}) {
            for (const std::wstring& item : *set) {
                if (started) {
                    TurnConditionItemOn(kind, item);
                } else {
                    TurnConditionItemOff(kind, item);
                }
            }
        }
    }
}

// Leaves conditions_ as it is, so a matching process that starts later puts its items in force
// again.
void RegistryMonitor::UnmonitorAllConditionItems()
{
    for (const ItemKind kind : {ItemKind::Key, ItemKind::Value}) {
        std::unordered_set<std::wstring> items;
        // Swapping empties the record before the driver is asked, so an item whose removal fails
        // no longer counts as in force.
        items.swap(ConditionSet(kind));
        for (const std::wstring& item : items) {
            RemoveRule(kind, item);
        }
    }
}

// Sends nothing to the driver, because the rules belonged to the earlier session. It has to run
// before the conditions are applied to the new one, or TurnConditionItemOn would take the old
// records for rules in force and skip those items.
void RegistryMonitor::ForgetConditionItemsInForce()
{
    conditionKeys_.clear();
    conditionValues_.clear();
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
