/*
 * Checks that the image path cache answers true only when it had to insert a path, logs both
 * outcomes, and stays within its capacity by evicting the entry chosen by an injected picker.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/testing/LogCapture.h"
#include "metrics/ReportedImageCache.h"

namespace {

using Morvane::Dravik::Tervalis::Metrics::ReportedImageCache;

TEST(ReportedImageCache, APathIsFirstReportedOnceAndLoggedEachTime)
{
    const Morvane::Testing::ScopedLogCapture log;
    ReportedImageCache cache;
    EXPECT_TRUE(cache.CacheProcessPath(L"C:\\a \"b\".exe"));
    EXPECT_FALSE(cache.CacheProcessPath(L"C:\\a \"b\".exe"));
    EXPECT_TRUE(cache.CacheProcessPath(L"C:\\A \"b\".exe"));  // exact comparison
    // Quotes inside a path are logged as &\", which keeps them apart from the quotes around the
    // path.
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "Cached process path \"C:\\a &\"b&\".exe\" for analytics",
                                  "\"C:\\a &\"b&\".exe\" exists in analytics cache.",
                                  "Cached process path \"C:\\A &\"b&\".exe\" for analytics",
                              }));
}

TEST(ReportedImageCache, AFullCacheEvictsThePickedPathUnlessItIsTheOneAsked)
{
    // The picker's 7 lies outside a cache of one entry, so it has to be brought into range; with
    // one entry, the result can only be that entry.
    ReportedImageCache single(1, [] { return std::size_t{7}; });
    EXPECT_TRUE(single.CacheProcessPath(L"C:\\a.exe"));
    EXPECT_FALSE(single.CacheProcessPath(L"C:\\a.exe"));  // the pick is that very path: nothing evicted
    EXPECT_TRUE(single.Contains(L"C:\\a.exe"));
    EXPECT_TRUE(single.CacheProcessPath(L"C:\\b.exe"));   // a is evicted, b inserted
    EXPECT_FALSE(single.Contains(L"C:\\a.exe"));
    EXPECT_EQ(single.Size(), 1u);

    ReportedImageCache three(3, [] { return std::size_t{5}; });
    // From the fourth path on, an insertion needs an eviction, and the path just added must
    // survive it.
    for (const wchar_t* path : {L"C:\\1", L"C:\\2", L"C:\\3", L"C:\\4", L"C:\\5"}) {
        EXPECT_TRUE(three.CacheProcessPath(path));
        EXPECT_LE(three.Size(), 3u);
        EXPECT_TRUE(three.Contains(path));
    }
    EXPECT_EQ(three.Size(), 3u);
}

}  // namespace
