#include "protocol/handler/UserLists.h"

#include "common/encoding/StrictUtf8.h"
#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/text/CaseFolding.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protocol {
namespace {

using NoCaseSet = std::unordered_set<std::wstring, Platform::Text::NoCaseHash, Platform::Text::NoCaseEqual>;
// How many entries of each text a change takes out of a document.
template <class Text, class... Keying>
using Counts = std::unordered_map<Text, std::size_t, Keying...>;

// Erases, for each count, that many entries of the text from the front of the entries.
template <class Entry, class Key, class Map>
void EraseCounted(std::vector<Entry>& entries, Map& erased, Key key)
{
    if (erased.empty()) {
        return;
    }
    std::erase_if(entries, [&](const Entry& entry) {
        const auto found = erased.find(key(entry));
        if (found == erased.end() || found->second == 0) {
            return false;
        }
        --found->second;
        return true;
    });
}

// The steps of one list kind that ChangeItems takes. A document is changed in one pass over its
// entries, keyed as its texts compare: paths without regard to letter case, connections byte
// for byte.
struct PathSteps {
    using Document = Cfg::PathFilteringList;
    std::optional<Cfg::FilterReason> reason;
    std::unordered_map<std::wstring, std::optional<Cfg::FilterReason>> before;

    std::optional<Cfg::FilterReason> ReasonBefore(const std::wstring& item) const
    {
        const auto found = before.find(item);
        return found != before.end() ? found->second : reason;
    }
    // Appends each added path the document does not hold (in any case), with the reason the
    // runtime list held it with (the change's for a new one), then takes out the first entry
    // matching each removed path.
    void ChangeDocument(Document& document, const std::vector<const std::wstring*>& added,
                        const std::vector<const std::wstring*>& removed) const
    {
        auto& infos = document.PathInfos;
        if (!added.empty()) {
            NoCaseSet listed;
            listed.reserve(infos.size() + added.size());
            for (const Cfg::PathInfo& info : infos) {
                listed.insert(Common::Utf8ToWide(info.Path));
            }
            for (const std::wstring* path : added) {
                if (listed.insert(*path).second) {
                    infos.push_back(Cfg::PathInfo{Common::StrictWideToUtf8(*path), ReasonBefore(*path)});
                }
            }
        }
        Counts<std::wstring, Platform::Text::NoCaseHash, Platform::Text::NoCaseEqual> erased;
        for (const std::wstring* path : removed) {
            ++erased[*path];
        }
        EraseCounted(infos, erased, [](const Cfg::PathInfo& info) { return Common::Utf8ToWide(info.Path); });
    }
    static void ClearDocument(Document& document) { document.PathInfos.clear(); }
    std::unordered_set<std::wstring> HeldTexts(FilteringListInterface& /*list*/) const
    {
        std::unordered_set<std::wstring> texts;
        texts.reserve(before.size());
        for (const auto& entry : before) {
            texts.insert(entry.first);
        }
        return texts;
    }
    static std::vector<FilteringListItemWithReason> Held(FilteringListInterface& list)
    {
        return list.GetItemsWithReason();
    }
};

struct ConnectionSteps {
    using Document = Cfg::ConnectionFilteringList;

    std::optional<Cfg::FilterReason> ReasonBefore(const std::wstring&) const { return std::nullopt; }
    void ChangeDocument(Document& document, const std::vector<const std::wstring*>& added,
                        const std::vector<const std::wstring*>& removed) const
    {
        auto& connections = document.Connection;
        if (!added.empty()) {
            std::unordered_set<std::string> listed(connections.begin(), connections.end());
            for (const std::wstring* identity : added) {
                std::string text = Common::StrictWideToUtf8(*identity);
                if (listed.insert(text).second) {
                    connections.push_back(std::move(text));
                }
            }
        }
        Counts<std::string> erased;
        for (const std::wstring* identity : removed) {
            ++erased[Common::StrictWideToUtf8(*identity)];
        }
        EraseCounted(connections, erased, [](const std::string& text) -> const std::string& { return text; });
    }
    static void ClearDocument(Document& document) { document.Connection.clear(); }
    static std::unordered_set<std::wstring> HeldTexts(FilteringListInterface& list)
    {
        std::vector<std::wstring> items = list.GetItems();
        return {std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())};
    }
    static std::vector<FilteringListItemWithReason> Held(FilteringListInterface& list)
    {
        std::vector<FilteringListItemWithReason> held;
        for (std::wstring& item : list.GetItems()) {
            held.emplace_back(std::move(item), std::nullopt);
        }
        return held;
    }
};

bool Done(const std::vector<bool>& done, std::size_t item)
{
    return item < done.size() && done[item];
}

template <class Steps>
bool ChangeItems(const std::vector<std::wstring>& additions, const std::vector<std::wstring>& removals,
                 const UserList<typename Steps::Document>& list, const Steps& steps)
{
    using Document = typename Steps::Document;
    const std::shared_ptr<Document> previous = list.document.GetConfiguration();
    std::vector<FilteringListItemWithReason> withReasons;
    withReasons.reserve(additions.size());
    for (const std::wstring& item : additions) {
        // An item not listed before gets the change's reason.
        withReasons.emplace_back(item, steps.ReasonBefore(item));
    }
    // What the runtime list is to do, foreseen from what it holds (texts compared as it compares
    // them): each addition it does not hold (an empty one counts, so that the list's refusal of it
    // refuses the change), then each removal it holds. The document is saved from that before the
    // runtime list is changed, so that the document's publication lock is always taken before
    // the runtime list's own (a document update on another thread takes them in that order).
    std::unordered_set<std::wstring> held = steps.HeldTexts(list.list);
    FilteringListChange foreseen;
    std::vector<const std::wstring*> added;
    std::vector<const std::wstring*> removed;
    for (const std::wstring& item : additions) {
        foreseen.added.push_back(item.empty() || held.insert(item).second);
        if (foreseen.added.back()) {
            added.push_back(&item);
        }
    }
    for (const std::wstring& item : removals) {
        foreseen.removed.push_back(held.erase(item) != 0);
        if (foreseen.removed.back()) {
            removed.push_back(&item);
        }
    }
    std::unique_ptr<StagedConfiguration> staged;
    if (previous) {
        const auto changed = std::make_shared<Document>(*previous);
        steps.ChangeDocument(*changed, added, removed);
        staged = list.document.StageConfiguration(changed);
        if (!staged) {
            LOG_ERROR << "The changed list could not be saved; the list is left as it was";
            return false;
        }
    }
    bool kept = false;
    // Runs once the runtime list has changed its contents and before it tells the driver.
    list.list.ChangeItems(withReasons, removals, [&](const FilteringListChange& done) {
        for (std::size_t i = 0; i < additions.size(); ++i) {
            if (foreseen.added[i] && !Done(done.added, i)) {
                LOG_ERROR << "The list refused '" << Common::Windows::EscapedUtf8(additions[i])
                          << "'; the list is left as it was";
                return false;
            }
        }
        if (done.added != foreseen.added || done.removed != foreseen.removed) {
            LOG_ERROR << "The list changed otherwise than its document would; the list is left as it was";
            return false;
        }
        if (staged && !staged->Commit()) {
            LOG_ERROR << "The changed list could not be put in place; the list is left as it was";
            return false;
        }
        kept = true;
        return true;
    });
    return kept;
}

template <class Steps>
std::optional<ListReplacement> Prepare(const std::vector<std::wstring>& items,
                                       const UserList<typename Steps::Document>& list, const Steps& steps)
{
    using Document = typename Steps::Document;
    const std::shared_ptr<Document> previous = list.document.GetConfiguration();
    if (!previous) {
        LOG_ERROR << "The list has no document to replace";
        return std::nullopt;
    }
    auto replaced = std::make_shared<Document>(*previous);
    Steps::ClearDocument(*replaced);
    std::vector<const std::wstring*> given;
    given.reserve(items.size());
    for (const std::wstring& item : items) {
        given.push_back(&item);
    }
    std::unique_ptr<StagedConfiguration> staged;
    try {
        steps.ChangeDocument(*replaced, given, {});
        staged = list.document.StageConfiguration(replaced);
    } catch (const std::exception& error) {
        LOG_ERROR << "The replaced list could not be written: " << error.what();
    }
    if (!staged) {
        LOG_ERROR << "The replaced list could not be saved; the list is left as it was";
        return std::nullopt;
    }
    // What the runtime list holds and the items do not name goes.
    const std::unordered_set<std::wstring> kept(items.begin(), items.end());
    std::vector<std::wstring> removals;
    for (const auto& [item, reason] : Steps::Held(list.list)) {
        if (!kept.contains(item)) {
            removals.push_back(item);
        }
    }
    std::vector<FilteringListItemWithReason> additions;
    additions.reserve(items.size());
    for (const std::wstring& item : items) {
        additions.emplace_back(item, steps.ReasonBefore(item));
    }
    FilteringListInterface& runtime = list.list;
    auto change = [&runtime, additions = std::move(additions), removals = std::move(removals)](
                      const FilteringListSave& save) {
        bool kept = false;
        const FilteringListChange done = runtime.ChangeItems(additions, removals, [&](const FilteringListChange& d) {
            kept = save(d);
            return kept;
        });
        for (std::size_t i = 0; kept && i < additions.size(); ++i) {
            if (!Done(done.added, i)) {
                // Already held, or refused by the runtime list (logged by it): the document names it.
                LOG_DEBUG << "Replacing the list did not add '" << Common::Windows::EscapedUtf8(additions[i].first)
                          << "'";
            }
        }
        return kept;
    };
    return ListReplacement(std::move(change), std::move(staged));
}

}  // namespace

ListReplacement::ListReplacement(std::function<bool(const FilteringListSave& save)> change,
                                 std::unique_ptr<StagedConfiguration> document)
    : change_(std::move(change)), document_(std::move(document))
{
}

bool ListReplacement::Apply(const std::function<bool()>& keep)
{
    const bool applied = change_([this, &keep](const FilteringListChange&) {
        if (keep && !keep()) {
            return false;
        }
        if (!document_->Commit()) {
            LOG_ERROR << "The replaced list could not be put in place; the list is left as it was";
            return false;
        }
        return true;
    });
    document_.reset();
    return applied;
}

std::optional<ListReplacement> PrepareReplacement(const std::vector<std::wstring>& paths,
                                                  std::optional<Cfg::FilterReason> reason, const UserPathList& list)
{
    PathSteps steps{reason, {}};
    for (auto& [path, itemReason] : list.list.GetItemsWithReason()) {
        steps.before.emplace(std::move(path), itemReason);
    }
    return Prepare(paths, list, steps);
}

std::optional<ListReplacement> PrepareReplacement(const std::vector<std::wstring>& identities,
                                                  const UserConnectionList& list)
{
    return Prepare(identities, list, ConnectionSteps{});
}

bool ChangePathItems(const std::vector<std::wstring>& additions, const std::vector<std::wstring>& removals,
                     std::optional<Cfg::FilterReason> reason, const UserPathList& list)
{
    PathSteps steps{reason, {}};
    for (auto& [path, itemReason] : list.list.GetItemsWithReason()) {
        steps.before.emplace(std::move(path), itemReason);
    }
    return ChangeItems(additions, removals, list, steps);
}

bool ChangeConnectionItems(const std::vector<std::wstring>& additions, const std::vector<std::wstring>& removals,
                           const UserConnectionList& list)
{
    return ChangeItems(additions, removals, list, ConnectionSteps{});
}

}  // namespace Morvane::Dravik::Tervalis::Protocol
