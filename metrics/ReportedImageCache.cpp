/*
 * Decides under one lock whether a path is new and remembers it, so two threads that pass the same
 * new path cannot both get true. The set never grows beyond capacity_.
 */
#include "metrics/ReportedImageCache.h"

#include <iterator>
#include <memory>
#include <random>

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"

namespace Morvane::Dravik::Tervalis::Metrics {

using Common::Windows::QuotedForLog;

ReportedImageCache::ReportedImageCache(std::size_t capacity, RandomSource random)
    : capacity_(capacity == 0 ? 1 : capacity), random_(std::move(random))
{
    if (!random_) {
        // The lambda is copied with the std::function, and the shared pointer lets the copies
        // advance one generator. It is called only with mutex_ held.
        auto generator = std::make_shared<std::minstd_rand>(std::random_device{}());
        random_ = [generator] { return static_cast<std::size_t>((*generator)()); };
    }
}

bool ReportedImageCache::CacheProcessPath(const std::wstring& path)
{
    const std::lock_guard lock(mutex_);
    if (paths_.size() >= capacity_) {
        auto victim = paths_.begin();
        // With capacity 3000 and a full set, the number 7001 selects position 1001.
        std::advance(victim, static_cast<std::ptrdiff_t>(random_() % capacity_ % paths_.size()));
        // Evicting the path itself would make the insertion below succeed and report it a second
        // time.
        if (*victim == path) {
            LOG_INFO << QuotedForLog(path) << " exists in analytics cache.";
            return false;
        }
        paths_.erase(victim);
    }
    if (!paths_.insert(path).second) {
        LOG_INFO << QuotedForLog(path) << " exists in analytics cache.";
        return false;
    }
    LOG_INFO << "Cached process path " << QuotedForLog(path) << " for analytics";
    return true;
}

bool ReportedImageCache::Contains(const std::wstring& path) const
{
    const std::lock_guard lock(mutex_);
    return paths_.count(path) != 0;
}

std::size_t ReportedImageCache::Size() const
{
    const std::lock_guard lock(mutex_);
    return paths_.size();
}

}  // namespace Morvane::Dravik::Tervalis::Metrics
