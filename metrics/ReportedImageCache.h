#pragma once

// The image paths whose processes the analytics collector has already reported: a path is
// reported at most once while it stays among the cached paths. A full cache evicts the path
// at a pseudo-random position before each insertion.
//
//   ReportedImageCache cache(3000);
//   cache.CacheProcessPath(L"C:\\Tools\\app.exe");   // true: first report, now cached
//   cache.CacheProcessPath(L"C:\\Tools\\app.exe");   // false: "... exists in analytics cache."
//
// Paths compare as exact wide texts. Any thread may call it.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

namespace Morvane::Dravik::Tervalis::Metrics {

class ReportedImageCache {
public:
    static constexpr std::size_t DefaultCapacity = 3000;
    // A pseudo-random number; the cache takes it modulo its capacity.
    using RandomSource = std::function<std::size_t()>;

    // A capacity of 0 counts as 1. Without a source, a generator seeded once is used.
    explicit ReportedImageCache(std::size_t capacity = DefaultCapacity, RandomSource random = {});

    // True when the path was not cached (it is now); false when it was.
    bool CacheProcessPath(const std::wstring& path);

    bool Contains(const std::wstring& path) const;
    std::size_t Size() const;

private:
    std::size_t capacity_;
    RandomSource random_;
    mutable std::mutex mutex_;
    std::unordered_set<std::wstring> paths_;
};

}  // namespace Morvane::Dravik::Tervalis::Metrics
