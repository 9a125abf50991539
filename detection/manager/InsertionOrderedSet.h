#pragma once

// Entries found by a 64-bit id and walked in the order they were inserted.
//
//   InsertionOrderedSet<MarkedProcessEntry> set;
//   set.Insert(id, MarkedProcessEntry{process});   // false when the id is there
//   if (auto* entry = set.Find(id)) entry->ended = true;
//   set.EraseIf([](const MarkedProcessEntry& entry) { return entry.ended; });
//
// Not synchronised: the owner guards it.

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

namespace Morvane::Dravik::Tervalis::Detection {

template <class Entry>
class InsertionOrderedSet {
public:
    InsertionOrderedSet()
    {
        index_.max_load_factor(1.0f);
        index_.rehash(8);
    }

    bool Insert(std::uint64_t id, Entry entry)
    {
        if (index_.contains(id)) {
            return false;
        }
        entries_.push_back({id, std::move(entry)});
        index_.emplace(id, std::prev(entries_.end()));
        return true;
    }
    Entry* Find(std::uint64_t id)
    {
        const auto found = index_.find(id);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    bool Contains(std::uint64_t id) const { return index_.contains(id); }
    bool Erase(std::uint64_t id)
    {
        const auto found = index_.find(id);
        if (found == index_.end()) {
            return false;
        }
        entries_.erase(found->second);
        index_.erase(found);
        return true;
    }
    // Erases, in insertion order, every entry the predicate selects.
    template <class Predicate>
    void EraseIf(Predicate predicate)
    {
        for (auto entry = entries_.begin(); entry != entries_.end();) {
            if (predicate(entry->second)) {
                index_.erase(entry->first);
                entry = entries_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    void Clear()
    {
        entries_.clear();
        index_.clear();
    }
    std::size_t Size() const { return entries_.size(); }

private:
    std::list<std::pair<std::uint64_t, Entry>> entries_;
    std::unordered_map<std::uint64_t, typename std::list<std::pair<std::uint64_t, Entry>>::iterator> index_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
