/*
 * Keeps two stores for one accessor, each with its own byte count. File entries count towards
 * storedBytes_ and an optional outside total, survive a new window and are evicted oldest first
 * past a limit. Tampered paths and folder activity count towards recordBytes_ and go when the
 * window restarts. An entry is untracked before its key, first path or content changes and tracked
 * afterwards, so that the bytes taken off equal those added. The caller sets the latest time
 * before asking whether the window expired.
 */
#include "detection/HeuristicsState.h"

#include "common/logging/Logger.h"
#include "detection/AccessorIdentity.h"
#include "detection/HeuristicInterface.h"
#include "platform/paths/WindowsPath.h"

#include <algorithm>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection {

template <class Accessor>
HeuristicsState<Accessor>::HeuristicsState(Accessor accessor, std::int64_t now, bool signatureTrusted,
                                           Flags<4, FileIOContext> contextFlags)
    : firstTime_(now), lastTime_(now), accessor_(std::move(accessor)), signatureTrusted_(signatureTrusted),
      contextFlags_(contextFlags)
{
}

template <class Accessor>
HeuristicsState<Accessor>::~HeuristicsState()
{
    CountInto(nullptr);
}

// Only storedBytes_ is shared, not recordBytes_. It leaves the old total before the pointer
// changes, so passing the same total again changes nothing.
template <class Accessor>
void HeuristicsState<Accessor>::CountInto(std::size_t* total) noexcept
{
    if (total_ != nullptr) {
        *total_ -= storedBytes_;
    }
    total_ = total;
    if (total_ != nullptr) {
        *total_ += storedBytes_;
    }
}

template <class Accessor>
std::wstring HeuristicsState<Accessor>::FindFileEntry(const std::wstring& path) const
{
    const FileEntry* entry = FindEntry(path);
    return entry != nullptr ? entry->path : path;
}

// With a maximum of 5, five distinct files give false and the sixth true, as does each new one
// after it in the window; a path counted before gives false even then.
template <class Accessor>
bool HeuristicsState<Accessor>::AddTemperedFile(const std::wstring& path, const HeuristicInterface& heuristic)
{
    if (!temperedFiles_.insert(path).second) {
        return false;
    }
    recordBytes_ += PathRecordBytes(path);
    // Read once, so that the logged maximum and the one compared below agree even if the settings
    // change in between.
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
    const auto [found, added] = directories_.try_emplace(Platform::Paths::ParentPath(path));
    if (added) {
        // Charged once, when the folder is first seen: with two-byte characters, a path of 7 costs
        // 14 + 256 = 270 bytes.
        recordBytes_ += found->first.size() * sizeof(wchar_t) + FolderRecordOverheadBytes;
    }
    return found->second;
}

// Both counts must exceed the threshold in the same folder: at 30, it takes 31 created names still
// held and 31 deletions of other names.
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
        const auto [name, added] = activity.createdNames.insert(Platform::Paths::FileName(path));
        if (added) {
            recordBytes_ += PathRecordBytes(*name);
        }
    }
    return CreateDeleteThresholdPassed(activity);
}

template <class Accessor>
bool HeuristicsState<Accessor>::AddDeletedFile(const std::wstring& path)
{
    DirectoryActivity& activity = ActivityOf(path);
    // Deleting a name held as created cancels the creation instead of counting as a deletion, so a
    // temporary file made and removed leaves both counts unchanged.
    const auto created = activity.createdNames.find(Platform::Paths::FileName(path));
    if (created != activity.createdNames.end()) {
        recordBytes_ -= PathRecordBytes(*created);
        activity.createdNames.erase(created);
    } else {
        ++activity.deletedCount;
    }
    return CreateDeleteThresholdPassed(activity);
}

// The division drops the fraction: with an interval of 30, 29.9 seconds count as 29 and the window
// goes on, while 30.0 end it.
template <class Accessor>
bool HeuristicsState<Accessor>::WindowPassedBy(std::int64_t now) const noexcept
{
    const std::int64_t elapsedSeconds = (now - firstTime_) / 1'000'000'000;
    const std::uint64_t interval = AccessTimeIntervalSeconds.load(std::memory_order_relaxed);
    // A signed comparison: an interval beyond the signed range never expires.
    return interval <= static_cast<std::uint64_t>(INT64_MAX) && elapsedSeconds >= static_cast<std::int64_t>(interval);
}

template <class Accessor>
bool HeuristicsState<Accessor>::IsExpired() const
{
    if (!WindowPassedBy(lastTime_)) {
        return false;
    }
    LOG_INFO << "[heuristic] Resetting heuristics for process " << accessor_ << " since it last tempered with a file "
             << (lastTime_ - firstTime_) / 1'000'000'000 << " seconds ago";
    return true;
}

template <class Accessor>
void HeuristicsState<Accessor>::Reset()
{
    LOG_INFO << "[heuristic] Resetting heuristics for accessor " << accessor_;
    ClearWindow();
}

template <class Accessor>
void HeuristicsState<Accessor>::ClearWindow()
{
    firstTime_ = lastTime_;
    // Assigned anew rather than cleared, so that their buckets go too.
    temperedFiles_ = PathSet();
    directories_ = PathMap<DirectoryActivity>();
    recordBytes_ = 0;
}

template <class Accessor>
const FileEntry* HeuristicsState<Accessor>::FindEntry(const std::wstring& path) const
{
    const auto found = files_.find(path);
    return found != files_.end() ? &found->second : nullptr;
}

// With two-byte characters, 1000 bytes of content under a 20-character key with a 20-character
// first path cost 1000 + 80 + 160 = 1240.
template <class Accessor>
std::size_t HeuristicsState<Accessor>::Charge(const std::wstring& key, const FileEntry& entry) noexcept
{
    return entry.content.size() + (key.size() + entry.path.size()) * sizeof(wchar_t) + EntryOverheadBytes;
}

template <class Accessor>
void HeuristicsState<Accessor>::Track(const std::wstring& key, FileEntry& entry)
{
    const std::size_t charge = Charge(key, entry);
    storedBytes_ += charge;
    if (total_ != nullptr) {
        *total_ += charge;
    }
    // The new number outdates earlier records of this key in contentOrder_, which are skipped when
    // they reach the front, so none need be searched for here.
    entry.sequence = ++lastSequence_;
    contentOrder_.emplace_back(key, lastSequence_);
}

template <class Accessor>
void HeuristicsState<Accessor>::RecordFileEntry(const std::wstring& path, std::string content, std::uint64_t offset,
                                                FileEntryKind kind)
{
    const auto [entry, added] = files_.try_emplace(path);
    if (added) {
        entry->second.path = path;
    } else {
        // Taken off while the old content is still in place, since the charge is computed from its
        // size.
        Untrack(entry->first, entry->second);
    }
    entry->second.content = std::move(content);
    entry->second.offset = offset;
    entry->second.kind = kind;
    Track(entry->first, entry->second);
    // The new entry is last in the order, so older ones go first; one that exceeds the limit alone
    // is dropped too, and FindEntry then gives null.
    DropOldestContents();
}

template <class Accessor>
void HeuristicsState<Accessor>::EraseFileEntry(const std::wstring& path)
{
    const auto found = files_.find(path);
    if (found != files_.end()) {
        Untrack(found->first, found->second);
        files_.erase(found);
    }
}

template <class Accessor>
std::size_t HeuristicsState<Accessor>::DropContentsBeyond(std::size_t limit)
{
    const std::size_t before = storedBytes_;
    while (storedBytes_ > limit && !contentOrder_.empty()) {
        const auto [path, sequence] = std::move(contentOrder_.front());
        contentOrder_.pop_front();
        const auto found = files_.find(path);
        if (found == files_.end() || found->second.sequence != sequence) {
            continue;  // erased, renamed or recorded again since
        }
        Untrack(found->first, found->second);
        files_.erase(found);
    }
    // The order also holds the records that were replaced since: rebuilt from the entries once it
    // is much longer than they are.
    if (contentOrder_.size() > 2 * files_.size() + 64) {
        // With 100 entries this starts at 265 records. Sequences are unique, so sorting by them
        // restores the order, oldest first.
        std::vector<std::pair<std::uint64_t, std::wstring>> live;
        live.reserve(files_.size());
        for (const auto& [path, entry] : files_) {
            live.emplace_back(entry.sequence, path);
        }
        std::sort(live.begin(), live.end());
        contentOrder_.clear();
        for (auto& [sequence, path] : live) {
            contentOrder_.emplace_back(std::move(path), sequence);
        }
    }
    return before - storedBytes_;
}

// The entry's own path is not touched by a move: after a to b and b to c, FindFileEntry(c) still
// gives a.
template <class Accessor>
void HeuristicsState<Accessor>::RenameFileEntry(const std::wstring& oldPath, const std::wstring& newPath)
{
    const auto old = files_.find(oldPath);
    if (old == files_.end()) {
        const auto [entry, added] = files_.try_emplace(newPath, FileEntry{oldPath, {}, 0, FileEntryKind::Renamed, 0});
        if (added) {
            Track(entry->first, entry->second);
            DropOldestContents();
        }
        return;
    }
    old->second.kind = FileEntryKind::Renamed;
    // A change of letter case alone names the same key. Going on would find newPath present,
    // namely this very entry, and erase it as the loser.
    if (files_.key_eq()(oldPath, newPath)) {
        return;
    }
    // Must come before the move below, which may empty the strings the charge is computed from.
    Untrack(old->first, old->second);
    if (!files_.contains(newPath)) {
        FileEntry moved = std::move(old->second);
        files_.erase(old);
        const auto entry = files_.emplace(newPath, std::move(moved)).first;
        Track(entry->first, entry->second);
        DropOldestContents();
        return;
    }
    files_.erase(old);
}

// The member bodies live in this source file, so another accessor type needs its own line here and
// in the header.
template class HeuristicsState<ProcessInfo>;
template class HeuristicsState<ConnectionInfo>;

}  // namespace Morvane::Dravik::Tervalis::Detection
