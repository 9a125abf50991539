#pragma once

// Test double of FilteringListInterface: a list with the attributes the test gives, whose items
// are kept as texts and whose answers come from its public members. Every call is recorded.
//
//   auto list = std::make_unique<Testing::RecordingFilteringList>(FilteringListColour::Black,
//                                                                   FilteringListKind::Hash, FilteringListScope::Image);
//   list->images.insert(L"C:\\bad.exe");              // Contains answers true for this image path
//   list->reason = MonitoredReason::CertificateNotValid;  // written by Contains, also when it answers false
//   auto* seen = list.get();  manager.AddList(std::move(list));
//   EXPECT_EQ(seen->Calls(), (std::vector<std::string>{"Contains C:\\bad.exe"}));
//
// Calls: "OnSessionStarted", "GetItems", "GetItemsWithReason", "AddItem <text>", "AddConnection
// <name>", "RemoveItem <text>", "ChangeItems +<added>,+<added>,-<removed>", "Clear", "GetSize",
// "ContainsConnection <id>", "Contains <image path>", "Find <path>", "Accept" (texts in UTF-8).
// AddItem, AddConnection, RemoveItem and ChangeItems change `items` and answer whether it
// changed; AddItem and AddConnection (and ChangeItems' additions) refuse (answer false, change
// nothing) the texts in `refused`. Set the members before the code under test runs; any
// thread may call.

#include "contracts/protection/trust/MonitoredReason.h"
#include "protection/testing/CallLog.h"
#include "contracts/updates/filtering/FilteringListInterface.h"
#include "updates/filtering/FilteringListVisitor.h"

#include "platform/text/TextConversion.h"

#include <cstdint>
#include <mutex>
#include <set>

namespace Morvane::Dravik::Tervalis::Testing {

class RecordingFilteringList : public FilteringListInterface, public Protection::Testing::CallLog {
public:
    RecordingFilteringList(FilteringListColour colour, FilteringListKind kind, FilteringListScope scope,
                           std::int32_t id = 1)
        : colour_(colour), kind_(kind), scope_(scope), id_(id)
    {
    }

    void WithdrawOwed() override { Record("WithdrawOwed"); }
    void OnSessionStarted() override { Record("OnSessionStarted"); }
    std::vector<std::wstring> GetItems() override
    {
        Record("GetItems");
        std::lock_guard lock(mutex_);
        return {items.begin(), items.end()};
    }
    std::vector<FilteringListItemWithReason> GetItemsWithReason() override
    {
        Record("GetItemsWithReason");
        std::lock_guard lock(mutex_);
        std::vector<FilteringListItemWithReason> withReason;
        for (const auto& item : items) {
            withReason.emplace_back(item, std::nullopt);
        }
        return withReason;
    }
    FilteringListColour GetColour() const override { return colour_; }
    FilteringListKind GetKind() const override { return kind_; }
    FilteringListScope GetScope() const override { return scope_; }
    std::int32_t GetId() const override { return id_; }
    bool AddItem(const std::wstring& item, const std::optional<Cfg::FilterReason>* /*reason*/) override
    {
        Record("AddItem " + Utf8(item));
        if (refused.count(item) != 0) {
            return false;
        }
        std::lock_guard lock(mutex_);
        return items.insert(item).second;
    }
    bool AddConnection(const std::wstring& name) override
    {
        Record("AddConnection " + Utf8(name));
        if (refused.count(name) != 0) {
            return false;
        }
        std::lock_guard lock(mutex_);
        return items.insert(name).second;
    }
    bool RemoveItem(const std::wstring& item) override
    {
        Record("RemoveItem " + Utf8(item));
        std::lock_guard lock(mutex_);
        return items.erase(item) != 0;
    }
    // A change that `save` refuses is undone.
    FilteringListChange ChangeItems(const std::vector<FilteringListItemWithReason>& additions,
                                    const std::vector<std::wstring>& removals, const FilteringListSave& save) override
    {
        std::string call = "ChangeItems ";
        FilteringListChange done;
        std::unique_lock lock(mutex_);
        for (const auto& addition : additions) {
            call += "+" + Utf8(addition.first) + ",";
            done.added.push_back(refused.count(addition.first) == 0 && items.insert(addition.first).second);
        }
        for (const std::wstring& item : removals) {
            call += "-" + Utf8(item) + ",";
            done.removed.push_back(items.erase(item) != 0);
        }
        call.pop_back();
        Record(call);
        lock.unlock();
        if (save && !save(done)) {
            lock.lock();
            for (std::size_t i = 0; i < removals.size(); ++i) {
                if (done.removed[i]) {
                    items.insert(removals[i]);
                }
            }
            for (std::size_t i = 0; i < additions.size(); ++i) {
                if (done.added[i]) {
                    items.erase(additions[i].first);
                }
            }
        }
        return done;
    }
    void Clear() override
    {
        Record("Clear");
        std::lock_guard lock(mutex_);
        items.clear();
    }
    std::size_t GetSize() override
    {
        Record("GetSize");
        std::lock_guard lock(mutex_);
        return items.size();
    }
    bool ContainsConnection(const ConnectionInfo& connection) override
    {
        Record("ContainsConnection " + std::to_string(connection.connectionId));
        return connections.contains(connection.connectionId);
    }
    bool Contains(const ProcessInfo& process, boost::optional<Protection::MonitoredReason>* reasonOut) override
    {
        Record("Contains " + Utf8(process.imagePath));
        if (reasonOut != nullptr && reason) {
            *reasonOut = reason;
        }
        return images.contains(process.imagePath);
    }
    bool Find(const std::wstring& path) override
    {
        Record("Find " + Utf8(path));
        return paths.contains(path);
    }
    void Accept(FilteringListVisitor& /*visitor*/) override { Record("Accept"); }

    // Answers; set them before the code under test runs.
    std::set<std::wstring> items;
    std::set<std::wstring> refused;              // texts AddItem and AddConnection refuse
    std::set<std::wstring> images;               // image paths Contains finds
    std::set<std::wstring> paths;                // paths Find finds
    std::set<std::uint64_t> connections;         // connection ids ContainsConnection finds
    boost::optional<Protection::MonitoredReason> reason;  // written by Contains when set

private:
    static std::string Utf8(const std::wstring& text) { return Platform::Text::WideToUtf8(text); }

    const FilteringListColour colour_;
    const FilteringListKind kind_;
    const FilteringListScope scope_;
    const std::int32_t id_;
    std::mutex mutex_;
};

}  // namespace Morvane::Dravik::Tervalis::Testing
