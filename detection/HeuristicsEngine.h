#pragma once

// The heuristics engine over the heuristics it is given, in the order given (as built: MIME
// type, Data Encryption, Write Offset, Create Delete Full Read, Extension); each event walks
// them and stops at the first that fires.
//
//   HeuristicsEngine engine(clock, processes, manager, verifier, std::move(heuristics));
//   engine.SetConfiguration(fileProtection);
//
// A content change and the overwrite or truncation that reports the content it replaces come
// in either order; the second one runs the data heuristics with both. The merged view of a
// change is bounded (MaxMergedContentSize): a change whose old and new ranges lie further apart
// is not analysed, with a warning, and its new content is kept as the file's checked content.
// A process state, with what the heuristics keep of the process, is removed by the dead-state
// sweep (RemoveDeadProcessStates) once the process has ended that long ago, or with the driver
// session. Its end (OnProcessExited) only notes the time: the notices of changes it made before
// its end may reach the engine after the end did, and count with its earlier changes. A state
// first made by such a late notice starts as ended, whether the record handed over says the
// process is not running or the end was told before (the ends of processes without a state are
// remembered by id, the last MaxEndedProcessStates of them), so that the sweep removes it too.
// A state keeps a window around each checked change, and at most
// HeuristicsState::MaxStoredContentBytes of contents, the oldest dropped first. A connection
// state goes once the connection was silent for the age RemoveDeadProcessStates is given.
// Whenever states that held ReturnFreedMemoryAfter bytes or more are freed (by the sweep, by the
// end of the session or under the bound of all contents), the freed pages go back to the system;
// a state counts with its file entries and StateOverheadBytes.
//
// At most MaxEndedProcessStates (10,000) states of ended processes are kept, however many
// processes end, and they hold at most MaxEndedStateBytes (64 MiB) together besides their file
// entries: each is charged StateOverheadBytes, the texts of the process record it keeps (the
// image path), its tampered files and its created names per folder
// (HeuristicsState::RecordBytes) and what the heuristics keep of it
// (HeuristicInterface::RecordBytes), counted again after every event of an ended process. Past
// either bound, the states of the processes that ended longest ago go first, with what the
// heuristics keep of them (a state that alone holds more than the bytes goes too), and a warning
// says so at most once every EndedBoundWarningInterval (a minute) with how many went since the
// last one. A late notice comes milliseconds after its process's end, so it finds the state
// unless, in between, 10,000 other processes ended or the states of those that ended since came
// to hold the 64 MiB (bench/heuristics_bench: some 510 processes that each created a file of a
// 200-character name in each of 100 folders).
//
// A state keeps its process's record without the command line (each event brings the whole
// record; no heuristic reads it of the state). The records a running process's state keeps for its
// window (tampered files, created names per folder, what the heuristics keep of it) go once the
// window has passed, at the next event of any accessor (looked for at most once every
// WindowSweepInterval) or at the dead-state sweep, without waiting for that process's own next
// event; so do a connection's. The states of running processes hold at most MaxRunningStateBytes
// together besides their file entries, charged as ended ones are: past it, the windows of the least
// recently active are started anew (their records go, their counts start over), and, should that
// not do, the least recently active states go whole (a later change of one of their files is then
// taken for a first write), down to three quarters of the bound, with a warning at most once every
// EndedBoundWarningInterval.
//
// All states together hold at most MaxTotalStoredBytes (128 MiB) of file entries, however many
// processes and connections write at once (each may hold up to 32 MiB alone): past it, the file
// contents of ended processes are freed first, then those of the least recently active accessors,
// down to three quarters of the bound, while their tampered-file counts stay. A warning says so at
// most once every BoundWarningInterval, with how often the bound was reached since the last one.
// The content a running analysis copies (at most three times MaxMergedContentSize) comes on top.

#include "common/time/ClockInterface.h"
#include "detection/HeuristicInterface.h"
#include "contracts/detection/HeuristicsEngineInterface.h"
#include "detection/HeuristicsState.h"
#include "detection/RecentProcessEnds.h"
#include "contracts/detection/SuspiciousProcessManagerInterface.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/protection/signatures/SignatureVerifierInterface.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Detection {

class HeuristicsEngine final : public HeuristicsEngineInterface {
public:
    using InternalProcessId = Common::ProcessID<Common::InternalTag>;
    static constexpr std::uint64_t MaxMergedContentSize = 16 * 1024 * 1024;
    // Bytes kept on either side of a change in the checked content of a file.
    static constexpr std::size_t CheckedContentMargin = 4096;
    // Freeing states that held this much hands the allocator's free pages back to the system.
    static constexpr std::size_t ReturnFreedMemoryAfter = 1024 * 1024;
    // What the file entries of all states may hold together.
    static constexpr std::size_t MaxTotalStoredBytes = 128 * 1024 * 1024;
    static constexpr std::chrono::seconds BoundWarningInterval{10};
    // How many states of ended processes are kept at most, and so how many ends of processes
    // without a state are remembered.
    static constexpr std::size_t MaxEndedProcessStates = 10'000;
    // What the states of ended processes may hold together besides their file entries (which count
    // into MaxTotalStoredBytes); bench/heuristics_bench measures 59 to 61 MB resident for ended
    // states of many created names held at it, 72 MB for states of the longest image paths.
    static constexpr std::size_t MaxEndedStateBytes = 64 * 1024 * 1024;
    static constexpr std::chrono::seconds EndedBoundWarningInterval{60};
    // What a process state is taken to hold besides its file entries and what is counted in bytes
    // (its process record but for its texts, its containers, the heuristics' entries for it);
    // bench/heuristics_bench measures some 3.7 KB with short texts and a few short records.
    static constexpr std::size_t StateOverheadBytes = 3 * 1024;
    // What the states of running processes may hold together besides their file entries;
    // bench/heuristics_bench measures the resident memory of 10,000 running processes held at it.
    static constexpr std::size_t MaxRunningStateBytes = 128 * 1024 * 1024;
    // How often an event looks for windows that have passed without a later event.
    static constexpr std::chrono::seconds WindowSweepInterval{1};

    HeuristicsEngine(const Common::ClockInterface& clock, Protection::ProcessInfoCollectionInterface& processes,
                     SuspiciousProcessManagerInterface& manager,
                     std::shared_ptr<Protection::SignatureVerifierInterface> signatureVerifier,
                     std::vector<std::unique_ptr<HeuristicInterface>> heuristics);

    void SetConfiguration(std::shared_ptr<const Protection::Cfg::FileProtection> document) override;
    void OnProcessExited(InternalProcessId id) override;
    void RemoveDeadProcessStates(std::int32_t minutes) override;

    void OnFileAccess(const ProcessInfo& process, Context context, const std::wstring& path, std::string oldContent,
                      std::uint64_t oldOffset, std::string newContent, std::uint64_t newOffset) override;
    void OnFileOverwrite(const ProcessInfo& process, Context context, const std::wstring& path, std::string content,
                         std::uint64_t offset) override;
    void OnFileTruncate(const ProcessInfo& process, Context context, const std::wstring& path, std::string content,
                        std::uint64_t newFileSize, FileTruncateType type, std::uint64_t offset) override;
    void OnFileDelete(const ProcessInfo& process, Context context, const std::wstring& path, std::string content,
                      std::uint64_t number, bool fullyRead) override;
    void OnFileReplace(const ProcessInfo& process, Context context, const std::wstring& replacingPath,
                       const std::wstring& replacedPath, std::string content, std::uint64_t number,
                       bool fullyRead) override;
    void OnFileRename(const ProcessInfo& process, Context context, const std::wstring& oldPath,
                      const std::wstring& newPath) override;
    void OnFileCreate(const std::wstring& path, const ProcessInfo& process, Context context) override;

    void OnConnectionFileAccess(const ConnectionInfo& connection, Context context, const std::wstring& path,
                                std::string oldContent, std::uint64_t oldOffset, std::string newContent,
                                std::uint64_t newOffset) override;
    void OnConnectionFileOverwrite(const ConnectionInfo& connection, Context context, const std::wstring& path,
                                   std::string content, std::uint64_t offset) override;
    void OnConnectionFileTruncate(const ConnectionInfo& connection, Context context, const std::wstring& path,
                                  std::string content, std::uint64_t newFileSize, FileTruncateType type,
                                  std::uint64_t offset) override;
    void OnConnectionFileReplace(const ConnectionInfo& connection, Context context, const std::wstring& replacingPath,
                                 const std::wstring& replacedPath, std::string content, std::uint64_t number,
                                 bool fullyRead) override;
    void OnConnectionFileRename(const ConnectionInfo& connection, Context context, const std::wstring& oldPath,
                                const std::wstring& newPath) override;

    void OnSessionDeleted() override;

    std::uint64_t MultiThreadInjectionThreshold() const noexcept
    {
        return multiThreadInjectionThreshold_.load(std::memory_order_relaxed);
    }
    // The states as they stand, for inspection; null when the accessor has none.
    const ProcessState* FindProcessState(InternalProcessId id) const;
    const ConnectionState* FindConnectionState(std::uint64_t connectionId) const;
    // What the file entries of all states hold now.
    std::size_t TotalStoredBytes() const noexcept { return totalStored_; }
    std::size_t ProcessStateCount() const noexcept { return processStates_.size(); }
    std::size_t EndedProcessStateCount() const noexcept { return endedStates_.size(); }
    // What the states of ended processes are charged with now, of MaxEndedStateBytes.
    std::size_t EndedStateBytes() const noexcept { return endedBytes_; }
    // What the states of running processes are charged with now, of MaxRunningStateBytes.
    std::size_t RunningStateBytes() const noexcept { return runningBytes_; }

private:
    std::int64_t Now() const;
    ProcessState& GetOrCreateState(const ProcessInfo& process, Context context);
    ConnectionState& GetOrCreateState(const ConnectionInfo& connection, Context context);
    template <class Accessor>
    void ContentChange(const Accessor& accessor, Context context, const std::wstring& path, std::string oldContent,
                       std::uint64_t oldOffset, std::string newContent, std::uint64_t newOffset);
    template <class Accessor>
    void Overwrite(const Accessor& accessor, Context context, const std::wstring& path, std::string content,
                   std::uint64_t offset);
    template <class Accessor>
    void RunDataHeuristics(const Accessor& accessor, HeuristicsState<Accessor>& state, Context context, const std::wstring& path,
                           std::string oldContent, std::uint64_t oldOffset, std::string newContent,
                           std::uint64_t newOffset);
    template <class Accessor>
    void HandleDelete(const Accessor& accessor, Context context, const std::wstring& path, bool fullyRead);
    template <class Accessor>
    void Replace(const Accessor& accessor, Context context, const std::wstring& replacingPath,
                 const std::wstring& replacedPath, bool fullyRead);
    template <class Accessor>
    void Rename(const Accessor& accessor, Context context, const std::wstring& oldPath, const std::wstring& newPath);
    // Walks the heuristics with `call` (heuristic, result) until one fires and reports it.
    template <class Accessor, class Call>
    bool RunHeuristics(const Accessor& accessor, HeuristicsState<Accessor>& state, Context context,
                       DetectionEventKind kind, Call call);
    void ReportDetection(const ProcessInfo& process, Context context, DetectionEventKind kind,
                         const HeuristicResult& result, ProcessState& state);
    void ReportDetection(const ConnectionInfo& connection, Context context, DetectionEventKind kind,
                         const HeuristicResult& result, ConnectionState& state);
    std::vector<InternalProcessId> FindInjectors(const ProcessInfo& target);
    void ForgetProcessState(const ProcessInfo& process);
    // Notes the state's end at `time` (once) and keeps the ended states within their count; the
    // state itself is never the one dropped. The bytes are kept after the event (KeepWithinBounds).
    void MarkEnded(ProcessState& state, std::int64_t time);
    // What a state is charged with towards MaxEndedStateBytes or MaxRunningStateBytes.
    std::size_t Charge(const ProcessState& state) const;
    // What the state and the heuristics keep of the process for its window.
    std::size_t WindowRecordBytes(const ProcessState& state) const;
    // Charges the state of process `id` anew, as an ended or a running one.
    void RecountState(std::uint64_t id);
    // Starts the window of a running process's state anew: its records go and its charge with them.
    void ClearWindow(std::uint64_t id, ProcessState& state);
    // Clears the windows that have passed without a later event, at most once every
    // WindowSweepInterval unless `always`.
    void ClearPassedWindows(std::int64_t now, bool always);
    // Past MaxRunningStateBytes: clears the windows, then drops the states, of the least recently
    // active running processes.
    void KeepRunningStatesWithinBytes();
    void WarnOfRunningBound(std::uint64_t cleared, std::uint64_t dropped);
    // Drops the states that ended longest ago while the ended ones hold more than MaxEndedStateBytes.
    void KeepEndedStatesWithinBytes();
    // Drops the state that ended longest ago; a state a late notice makes for it starts as ended.
    void DropEndedLongestAgo();
    void WarnOfDroppedEndedStates(std::uint64_t dropped);
    // After an event of `process`, with no state held: its charge, passed windows, then the bounds.
    void KeepWithinBounds(const ProcessInfo& process);
    // After an event of a connection: passed windows, then the bound of all contents.
    void KeepConnectionsWithinBounds();
    // Removes the state of process `id` ended at `exitTime`, as the sweep does; returns what it held.
    std::size_t RemoveEndedState(std::uint64_t id, std::int64_t exitTime);
    void ReturnFreedMemory(std::size_t freedBytes);
    // Frees the contents of the least recently active states once all hold more than
    // MaxTotalStoredBytes. Called after every event that can add to a state.
    void KeepWithinTotalBound();

    std::vector<std::unique_ptr<HeuristicInterface>> heuristics_;
    // Declared before the states, which count into it until they are destroyed.
    std::size_t totalStored_ = 0;
    std::uint64_t boundReachedSinceWarning_ = 0;
    std::optional<std::int64_t> lastBoundWarning_;
    std::unordered_map<std::uint64_t, ProcessState> processStates_;
    // Exit time and id of every state with an exit time, those that ended longest ago first, with
    // what each is charged towards MaxEndedStateBytes; endedBytes_ is their sum.
    std::map<std::pair<std::int64_t, std::uint64_t>, std::size_t> endedStates_;
    std::size_t endedBytes_ = 0;
    RecentProcessEnds recentEnds_{MaxEndedProcessStates};
    std::uint64_t endedDroppedSinceWarning_ = 0;
    std::optional<std::int64_t> lastEndedWarning_;
    // What each running process's state is charged with; runningBytes_ is their sum.
    std::unordered_map<std::uint64_t, std::size_t> runningCharges_;
    std::size_t runningBytes_ = 0;
    std::optional<std::int64_t> lastWindowSweep_;
    std::uint64_t runningClearedSinceWarning_ = 0;
    std::uint64_t runningDroppedSinceWarning_ = 0;
    std::optional<std::int64_t> lastRunningWarning_;
    std::unordered_map<std::uint64_t, ConnectionState> connectionStates_;
    std::atomic<std::uint64_t> multiThreadInjectionThreshold_{10};
    const Common::ClockInterface& clock_;
    Protection::ProcessInfoCollectionInterface& processes_;
    SuspiciousProcessManagerInterface& manager_;
    std::shared_ptr<Protection::SignatureVerifierInterface> signatureVerifier_;
};

}  // namespace Morvane::Dravik::Tervalis::Detection
