/*
 * Checks that the score cache stays within its capacity by dropping the least recently used entry,
 * where a Find that hits and a Put on a known key both renew an entry.
 */
#include <gtest/gtest.h>

#include "detection/ml/ScoreCache.h"

namespace Morvane::Dravik::Tervalis::Protection {
namespace {

TEST(ScoreCache, TheEntryBeyondTheCapacityDropsTheLeastRecentlyUsed)
{
    ScoreCache cache(1000);
    // Fills the cache exactly to its capacity, so nothing is dropped yet. Scores run from 0 to
    // 100: key 2 has 2, key 101 has 0 again.
    for (std::uint64_t key = 0; key < 1000; ++key) {
        cache.Put(key, static_cast<std::int32_t>(key % 101));
    }
    EXPECT_EQ(cache.Find(0), 0);  // 0 is now the most recently used, 1 the least
    cache.Put(1000, 7);
    EXPECT_EQ(cache.Size(), 1000U);
    EXPECT_EQ(cache.Find(1), std::nullopt);
    EXPECT_EQ(cache.Find(0), 0);
    EXPECT_EQ(cache.Find(2), 2);
    EXPECT_EQ(cache.Find(1000), 7);
}

TEST(ScoreCache, PutReplacesTheScoreOfAKeyAndClearEmpties)
{
    ScoreCache cache(2);
    cache.Put(5, 10);
    cache.Put(6, 11);
    cache.Put(5, 12);  // 5 is the most recent again: 6 goes first
    cache.Put(7, 13);
    EXPECT_EQ(cache.Find(5), 12);
    EXPECT_EQ(cache.Find(6), std::nullopt);
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0U);
    EXPECT_EQ(cache.Find(5), std::nullopt);
}

}  // namespace
}  // namespace Morvane::Dravik::Tervalis::Protection
