#pragma once

// The scores of the most recently scored stacks, by stack key (StackFeatures.h), most recently
// used first; a new score beyond the capacity drops the least recently used one.
//
//   ScoreCache cache(1000);
//   cache.Put(key, 42);
//   cache.Find(key);        // 42, and the entry becomes the most recently used
//
// Threads: every call may come from any thread; each takes the cache's own lock for its whole
// step (a lookup and its move to the front are one step).

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace Morvane::Dravik::Tervalis::Protection {

class ScoreCache {
public:
    explicit ScoreCache(std::size_t capacity);

    std::optional<std::int32_t> Find(std::uint64_t key);
    // The entry goes to the front, replacing an older entry of the key.
    void Put(std::uint64_t key, std::int32_t score);
    void Clear();
    std::size_t Size() const;

private:
    using Entries = std::list<std::pair<std::uint64_t, std::int32_t>>;

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    Entries entries_;
    std::unordered_map<std::uint64_t, Entries::iterator> index_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection
