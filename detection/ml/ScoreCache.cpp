/*
 * A list keeps the entries in order of use and a hash map leads from a key to its list node, so
 * lookup, refresh and eviction need no walk through the list. The two change together under one
 * mutex.
 */
#include "detection/ml/ScoreCache.h"

namespace Morvane::Dravik::Tervalis::Protection {

ScoreCache::ScoreCache(std::size_t capacity) : capacity_(capacity) {}

std::optional<std::int32_t> ScoreCache::Find(std::uint64_t key)
{
    std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
        return std::nullopt;
    }
    // splice relinks the node without copying it, so the iterator held in index_ stays valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->second;
}

void ScoreCache::Put(std::uint64_t key, std::int32_t score)
{
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) {
        entries_.erase(found->second);
        index_.erase(found);
    }
    entries_.emplace_front(key, score);
    index_.emplace(key, entries_.begin());
    if (entries_.size() > capacity_) {
        // The key is read from the last node, so the map entry must go before pop_back.
        index_.erase(entries_.back().first);
        entries_.pop_back();
    }
}

void ScoreCache::Clear()
{
    std::lock_guard lock(mutex_);
    entries_.clear();
    index_.clear();
}

std::size_t ScoreCache::Size() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace Morvane::Dravik::Tervalis::Protection
