#include "protocol/handler/UserLists.h"

#include "common/encoding/StrictUtf8.h"
#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/text/CaseFolding.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protocol {
namespace {

auto SamePath(const std::wstring& path)
{
    return [&path](const Cfg::PathInfo& info) { return Platform::Text::EqualsNoCase(Common::Utf8ToWide(info.Path), path); };
}

void AddPathInfo(Cfg::PathFilteringList& document, const std::wstring& path, std::optional<Cfg::FilterReason> reason)
{
    auto& infos = document.PathInfos;
    if (std::none_of(infos.begin(), infos.end(), SamePath(path))) {
        infos.push_back(Cfg::PathInfo{Common::StrictWideToUtf8(path), reason});
    }
}

void ErasePathInfo(Cfg::PathFilteringList& document, const std::wstring& path)
{
    auto& infos = document.PathInfos;
    if (const auto found = std::find_if(infos.begin(), infos.end(), SamePath(path)); found != infos.end()) {
        infos.erase(found);
    }
}

void AddConnectionText(Cfg::ConnectionFilteringList& document, const std::wstring& identity)
{
    std::string text = Common::StrictWideToUtf8(identity);
    auto& connections = document.Connection;
    if (std::find(connections.begin(), connections.end(), text) == connections.end()) {
        connections.push_back(std::move(text));
    }
}

void EraseConnectionText(Cfg::ConnectionFilteringList& document, const std::wstring& identity)
{
    auto& connections = document.Connection;
    if (const auto found = std::find(connections.begin(), connections.end(), Common::StrictWideToUtf8(identity));
        found != connections.end()) {
        connections.erase(found);
    }
}

bool Holds(const std::vector<std::wstring>& items, const std::wstring& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

// The steps of one list kind that ChangeItems takes.
struct PathSteps {
    using Document = Cfg::PathFilteringList;
    std::optional<Cfg::FilterReason> reason;
    std::unordered_map<std::wstring, std::optional<Cfg::FilterReason>> before;

    bool Add(FilteringListInterface& list, const std::wstring& item, std::optional<Cfg::FilterReason> itemReason) const
    {
        return list.AddItem(item, &itemReason);
    }
    std::optional<Cfg::FilterReason> ReasonBefore(const std::wstring& item) const
    {
        const auto found = before.find(item);
        return found != before.end() ? found->second : reason;
    }
    void AddToDocument(Document& document, const std::wstring& item) const { AddPathInfo(document, item, reason); }
    void EraseFromDocument(Document& document, const std::wstring& item) const { ErasePathInfo(document, item); }
    static void ClearDocument(Document& document) { document.PathInfos.clear(); }
    static std::vector<FilteringListItemWithReason> Held(FilteringListInterface& list)
    {
        return list.GetItemsWithReason();
    }
};

struct ConnectionSteps {
    using Document = Cfg::ConnectionFilteringList;

    bool Add(FilteringListInterface& list, const std::wstring& item, std::optional<Cfg::FilterReason>) const
    {
        return list.AddConnection(item);
    }
    std::optional<Cfg::FilterReason> ReasonBefore(const std::wstring&) const { return std::nullopt; }
    void AddToDocument(Document& document, const std::wstring& item) const { AddConnectionText(document, item); }
    void EraseFromDocument(Document& document, const std::wstring& item) const { EraseConnectionText(document, item); }
    static void ClearDocument(Document& document) { document.Connection.clear(); }
    static std::vector<FilteringListItemWithReason> Held(FilteringListInterface& list)
    {
        std::vector<FilteringListItemWithReason> held;
        for (std::wstring& item : list.GetItems()) {
            held.emplace_back(std::move(item), std::nullopt);
        }
        return held;
    }
};

template <class Steps>
bool ChangeItems(const std::vector<std::wstring>& additions, const std::vector<std::wstring>& removals,
                 const UserList<typename Steps::Document>& list, const Steps& steps)
{
    using Document = typename Steps::Document;
    const std::shared_ptr<Document> previous = list.document.GetConfiguration();
    const std::shared_ptr<Document> changed = previous ? std::make_shared<Document>(*previous) : nullptr;
    // What the runtime list took, in order, to be undone backwards: true for an addition.
    std::vector<std::pair<bool, std::wstring>> done;
    const auto undo = [&] {
        for (auto step = done.rbegin(); step != done.rend(); ++step) {
            if (step->first) {
                list.list.RemoveItem(step->second);
            } else {
                steps.Add(list.list, step->second, steps.ReasonBefore(step->second));
            }
        }
    };
    for (const std::wstring& item : additions) {
        // An item not listed before gets the change's reason.
        if (steps.Add(list.list, item, steps.ReasonBefore(item))) {
            done.emplace_back(true, item);
            if (changed) {
                steps.AddToDocument(*changed, item);
            }
        } else if (!Holds(list.list.GetItems(), item)) {
            LOG_ERROR << "The list refused '" << Common::Windows::EscapedUtf8(item) << "'; the list is left as it was";
            undo();
            return false;
        }
    }
    for (const std::wstring& item : removals) {
        if (list.list.RemoveItem(item)) {
            done.emplace_back(false, item);
            if (changed) {
                steps.EraseFromDocument(*changed, item);
            }
        }
    }
    if (changed && !list.document.SetConfiguration(changed)) {
        LOG_ERROR << "The changed list could not be saved; the list is left as it was";
        undo();
        list.document.SetConfiguration(previous);
        return false;
    }
    return true;
}

template <class Steps>
bool ReplaceItems(const std::vector<std::wstring>& items, const UserList<typename Steps::Document>& list,
                  const Steps& steps)
{
    using Document = typename Steps::Document;
    const std::shared_ptr<Document> previous = list.document.GetConfiguration();
    const std::shared_ptr<Document> replaced = previous ? std::make_shared<Document>(*previous) : nullptr;
    const std::vector<FilteringListItemWithReason> before = Steps::Held(list.list);
    list.list.Clear();
    if (replaced) {
        Steps::ClearDocument(*replaced);
    }
    for (const std::wstring& item : items) {
        if (steps.Add(list.list, item, steps.ReasonBefore(item)) && replaced) {
            steps.AddToDocument(*replaced, item);
        }
    }
    if (replaced && !list.document.SetConfiguration(replaced)) {
        LOG_ERROR << "The replaced list could not be saved; the list is left as it was";
        list.list.Clear();
        for (const auto& [item, reason] : before) {
            steps.Add(list.list, item, reason);
        }
        list.document.SetConfiguration(previous);
        return false;
    }
    return true;
}

}  // namespace

bool ReplacePathItems(const std::vector<std::wstring>& paths, std::optional<Cfg::FilterReason> reason,
                      const UserPathList& list)
{
    return ReplaceItems(paths, list, PathSteps{reason, {}});
}

bool ReplaceConnectionItems(const std::vector<std::wstring>& identities, const UserConnectionList& list)
{
    return ReplaceItems(identities, list, ConnectionSteps{});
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
