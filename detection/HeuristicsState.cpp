#include "detection/HeuristicsState.h"

#include "common/logging/Logger.h"
#include "detection/AccessorIdentity.h"
#include "detection/HeuristicInterface.h"
#include "platform/paths/WindowsPath.h"

namespace Morvane::Dravik::Tervalis::Detection {

template <class Accessor>
HeuristicsState<Accessor>::HeuristicsState(Accessor accessor, std::int64_t now, bool signatureTrusted,
                                           Flags<4, FileIOContext> contextFlags)
    : firstTime_(now), lastTime_(now), accessor_(std::move(accessor)), signatureTrusted_(signatureTrusted),
      contextFlags_(contextFlags)
{
}

template <class Accessor>
std::wstring HeuristicsState<Accessor>::FindFileEntry(const std::wstring& path) const
{
    const FileEntry* entry = FindEntry(path);
    return entry != nullptr ? entry->path : path;
}

template <class Accessor>
bool HeuristicsState<Accessor>::AddTemperedFile(const std::wstring& path, const HeuristicInterface& heuristic)
{
    if (!temperedFiles_.insert(path).second) {
        return false;
    }
    const std::uint64_t maximum = MaxAllowedChangeCount.load(std::memory_order_relaxed);
    LOG_INFO << "[heuristic] \"" << heuristic.GetName() << "\" triggered by " << accessor_ << " with "
             << temperedFiles_.size() << " tempered files within " << ElapsedMilliseconds()
             << " milliseconds (maximum is " << maximum << " within "
             << AccessTimeIntervalSeconds.load(std::memory_order_relaxed) << " seconds)";
    if (temperedFiles_.size() > maximum) {
        LOG_WARNING << "[heuristic] \"" << heuristic.GetName() << "\" found suspected malware: " << IdPair(accessor_);
        return true;
    }
    return false;
}

template <class Accessor>
DirectoryActivity& HeuristicsState<Accessor>::ActivityOf(const std::wstring& path)
{
    return directories_[Platform::Paths::ParentPath(path)];
}

template <class Accessor>
bool HeuristicsState<Accessor>::CreateDeleteThresholdPassed(const DirectoryActivity& activity) const
{
    const std::uint64_t threshold = FileCreateDeleteThresholdCount.load(std::memory_order_relaxed);
    if (activity.createdNames.size() > threshold && activity.deletedCount > threshold) {
        LOG_WARNING << "[heuristic] \"Create Delete Full Read\" found suspected malware: " << IdPair(accessor_);
        return true;
    }
    return false;
}

template <class Accessor>
bool HeuristicsState<Accessor>::AddCreatedFile(const std::wstring& path)
{
    DirectoryActivity& activity = ActivityOf(path);
    if (activity.createdNames.size() < MaxCreatedNamesPerFolder) {
        activity.createdNames.insert(Platform::Paths::FileName(path));
    }
    return CreateDeleteThresholdPassed(activity);
}

template <class Accessor>
bool HeuristicsState<Accessor>::AddDeletedFile(const std::wstring& path)
{
    DirectoryActivity& activity = ActivityOf(path);
    if (activity.createdNames.erase(Platform::Paths::FileName(path)) == 0) {
        ++activity.deletedCount;
    }
    return CreateDeleteThresholdPassed(activity);
}

template <class Accessor>
bool HeuristicsState<Accessor>::IsExpired() const
{
    const std::int64_t elapsedSeconds = (lastTime_ - firstTime_) / 1'000'000'000;
    const std::uint64_t interval = AccessTimeIntervalSeconds.load(std::memory_order_relaxed);
    // A signed comparison: an interval beyond the signed range never expires.
    if (interval > static_cast<std::uint64_t>(INT64_MAX) || elapsedSeconds < static_cast<std::int64_t>(interval)) {
        return false;
    }
    LOG_INFO << "[heuristic] Resetting heuristics for process " << accessor_ << " since it last tempered with a file "
             << elapsedSeconds << " seconds ago";
    return true;
}

template <class Accessor>
void HeuristicsState<Accessor>::Reset()
{
    LOG_INFO << "[heuristic] Resetting heuristics for accessor " << accessor_;
    firstTime_ = lastTime_;
    temperedFiles_.clear();
    directories_.clear();
}

template <class Accessor>
const FileEntry* HeuristicsState<Accessor>::FindEntry(const std::wstring& path) const
{
    const auto found = files_.find(path);
    return found != files_.end() ? &found->second : nullptr;
}

template <class Accessor>
void HeuristicsState<Accessor>::RecordFileEntry(const std::wstring& path, std::string content, std::uint64_t offset,
                                                FileEntryKind kind)
{
    const auto [entry, added] = files_.try_emplace(path);
    if (added) {
        entry->second.path = path;
    }
    entry->second.content = std::move(content);
    entry->second.offset = offset;
    entry->second.kind = kind;
}

template <class Accessor>
void HeuristicsState<Accessor>::RenameFileEntry(const std::wstring& oldPath, const std::wstring& newPath)
{
    const auto old = files_.find(oldPath);
    if (old == files_.end()) {
        files_.try_emplace(newPath, FileEntry{oldPath, {}, 0, FileEntryKind::Renamed});
        return;
    }
    old->second.kind = FileEntryKind::Renamed;
    if (files_.key_eq()(oldPath, newPath)) {
        return;
    }
    if (!files_.contains(newPath)) {
        FileEntry moved = std::move(old->second);
        files_.erase(old);
        files_.emplace(newPath, std::move(moved));
        return;
    }
    files_.erase(old);
}

template class HeuristicsState<ProcessInfo>;
template class HeuristicsState<ConnectionInfo>;

}  // namespace Morvane::Dravik::Tervalis::Detection
