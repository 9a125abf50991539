#pragma once

// The heuristics engine's memory of one accessor (a process or a network connection): the last
// known content of the files it touched, the files already counted as tampered in the current
// window, its created and deleted files per folder, and the window itself.
//
//   ProcessState state(process, now, signatureTrusted, context);
//   state.SetLastTime(now);
//   if (state.IsExpired()) state.Reset();            // a new window from this event
//   state.RecordFileEntry(path, std::move(content), offset, FileEntryKind::PriorContent);
//
// Besides the file entries (StoredContentBytes), the tampered files and the folder bookkeeping are
// counted in bytes as they grow and shrink (RecordBytes), so that the engine can bound what the
// states of ended processes hold. The thresholds are one set per accessor type, written by the engine's SetConfiguration on
// the settings thread and read here (relaxed atomics). Everything else has no lock: a state is
// used on the engine's thread only. Paths compare ignoring letter case in every container.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "detection/FileEntry.h"
#include "detection/HeuristicsStateInterface.h"
#include "detection/PathSet.h"
#include "contracts/protection/filemonitor/FileIOContext.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>
#include <optional>
#include <string>

namespace Morvane::Dravik::Tervalis::Detection {

// Per folder: the files the accessor created there and has not deleted since (at most 501
// names), and how many files it deleted there that it had not created.
struct DirectoryActivity {
    std::uint64_t deletedCount = 0;
    PathSet createdNames;
};

template <class Accessor>
class HeuristicsState final : public HeuristicsStateInterface<Accessor> {
public:
    static inline std::atomic<std::uint64_t> AccessTimeIntervalSeconds{30};
    static inline std::atomic<std::uint64_t> MaxAllowedChangeCount{5};
    static inline std::atomic<std::uint64_t> FileCreateDeleteThresholdCount{30};
    static constexpr std::size_t MaxCreatedNamesPerFolder = 501;
    // What one accessor's file entries may hold in all, contents, paths and bookkeeping: past it
    // the entries recorded longest ago go first (a change whose earlier half went is then seen as
    // a first write). So many files touched without contents are bounded as much as large ones.
    static constexpr std::size_t MaxStoredContentBytes = 32 * 1024 * 1024;
    // What an entry costs besides its content and its two paths (node, key and order record).
    static constexpr std::size_t EntryOverheadBytes = 160;
    // What a folder's record costs besides its path and its created names (the map's node, the
    // record, its set's buckets).
    static constexpr std::size_t FolderRecordOverheadBytes = 256;

    // `now` in clock nanoseconds starts the window and is the latest event's time.
    HeuristicsState(Accessor accessor, std::int64_t now, bool signatureTrusted, Flags<4, FileIOContext> contextFlags);
    // What it holds leaves the total it counts into (CountInto).
    ~HeuristicsState() override;
    HeuristicsState(const HeuristicsState&) = delete;
    HeuristicsState& operator=(const HeuristicsState&) = delete;

    const Accessor& GetAccessor() const override { return accessor_; }
    std::wstring FindFileEntry(const std::wstring& path) const override;
    bool AddTemperedFile(const std::wstring& path, const HeuristicInterface& heuristic) override;
    bool IsFileTempered(const std::wstring& path) const override { return temperedFiles_.contains(path); }
    bool AddCreatedFile(const std::wstring& path) override;
    bool AddDeletedFile(const std::wstring& path) override;

    // True, with a log line, once the window has lasted AccessTimeIntervalSeconds whole seconds.
    bool IsExpired() const;
    // A new window from the latest event: tampered files and folder bookkeeping forgotten; the
    // file map, the accessor and the creation attributes stay. With a log line; ClearWindow without.
    void Reset();
    void ClearWindow();
    // Whether the window has lasted AccessTimeIntervalSeconds whole seconds by `now`.
    bool WindowPassedBy(std::int64_t now) const noexcept;

    const FileEntry* FindEntry(const std::wstring& path) const;
    // Replaces the content, offset and kind of the path's entry (its first path stays) or adds one.
    void RecordFileEntry(const std::wstring& path, std::string content, std::uint64_t offset, FileEntryKind kind);
    // Carries the entry of oldPath (or a new empty one naming oldPath) to newPath as Renamed; an
    // entry already under newPath stays as it is.
    void RenameFileEntry(const std::wstring& oldPath, const std::wstring& newPath);
    void EraseFileEntry(const std::wstring& path);
    // Forgets the file entries recorded longest ago until the entries hold at most `limit`
    // bytes; the tampered files and the folder bookkeeping stay. Returns the bytes freed.
    std::size_t DropContentsBeyond(std::size_t limit);
    std::size_t StoredContentBytes() const noexcept { return storedBytes_; }
    // What the tampered files and the folders' records (their paths and created names) hold now:
    // PathRecordBytes of each path and name, FolderRecordOverheadBytes a folder.
    std::size_t RecordBytes() const noexcept { return recordBytes_; }
    // Adds what the state holds, now and after every change, to `*total` too (the engine's count
    // over all its states); the total must outlive the state. Null stops the counting.
    void CountInto(std::size_t* total) noexcept;

    std::int64_t FirstTime() const noexcept { return firstTime_; }
    std::int64_t LastTime() const noexcept { return lastTime_; }
    void SetLastTime(std::int64_t now) noexcept { lastTime_ = now; }
    // (lastTime - firstTime) in whole milliseconds.
    std::int64_t ElapsedMilliseconds() const noexcept { return (lastTime_ - firstTime_) / 1'000'000; }
    const std::optional<std::int64_t>& ExitTime() const noexcept { return exitTime_; }
    void SetExitTime(std::int64_t now) noexcept { exitTime_ = now; }
    bool SignatureTrusted() const noexcept { return signatureTrusted_; }
    Flags<4, FileIOContext> ContextFlags() const noexcept { return contextFlags_; }
    std::size_t FileEntryCount() const noexcept { return files_.size(); }

private:
    DirectoryActivity& ActivityOf(const std::wstring& path);
    void DropOldestContents() { DropContentsBeyond(MaxStoredContentBytes); }
    // What the entry under `key` counts towards MaxStoredContentBytes.
    static std::size_t Charge(const std::wstring& key, const FileEntry& entry) noexcept;
    // Counts the entry under `key` and puts it last in the order, under a new sequence.
    void Track(const std::wstring& key, FileEntry& entry);
    void Untrack(const std::wstring& key, const FileEntry& entry) noexcept { Uncount(Charge(key, entry)); }
    void Uncount(std::size_t bytes) noexcept
    {
        storedBytes_ -= bytes;
        if (total_ != nullptr) {
            *total_ -= bytes;
        }
    }
    bool CreateDeleteThresholdPassed(const DirectoryActivity& activity) const;

    PathMap<FileEntry> files_;
    std::size_t storedBytes_ = 0;  // the charges of files_
    std::size_t* total_ = nullptr;  // the engine's count, also given every change of storedBytes_
    std::uint64_t lastSequence_ = 0;
    std::deque<std::pair<std::wstring, std::uint64_t>> contentOrder_;  // key and sequence, oldest first
    PathSet temperedFiles_;
    PathMap<DirectoryActivity> directories_;
    std::size_t recordBytes_ = 0;  // what temperedFiles_ and directories_ hold
    std::int64_t firstTime_;
    std::int64_t lastTime_;
    std::optional<std::int64_t> exitTime_;
    Accessor accessor_;
    bool signatureTrusted_;
    Flags<4, FileIOContext> contextFlags_;
};

extern template class HeuristicsState<ProcessInfo>;
extern template class HeuristicsState<ConnectionInfo>;

using ProcessState = HeuristicsState<ProcessInfo>;
using ConnectionState = HeuristicsState<ConnectionInfo>;

}  // namespace Morvane::Dravik::Tervalis::Detection
