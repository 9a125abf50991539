#pragma once

// The process information collection: one entry per process the driver reported, found by its
// internal id or its Windows id and walked in the order the processes were added, and the
// signer and image names of the self-defense settings.
//
//   Common::Clock clock;
//   ProcessInfoCollection processes(clock);
//   processes.Update(nullptr, selfDefense);     // names, thumbprints and image masks
//   processes.AddProcess(info);
//
// Update reads the whole document before it changes anything: a maker thumbprint that is not 40
// hexadecimal digits throws the hash reader's error ("string representation of hash has
// incorrect length", "hex representation out of range") and leaves every name set as it was.
// Without a document every set is empty. The built-in maker thumbprints
// (BuiltInMakerThumbprints.h) join the document's at every update.
//
// Threads: every operation on any thread. One reader/writer lock guards the entries and the
// sets; queries take it shared, changes and Update exclusively. It is not recursive, so no
// call out of the collection (ForEachProcess's function, a derived class's test) runs under it.
// The clock must outlive the collection.
//
// A look-up by Windows id (GetProcessInfo) answers the entry of the process that holds the pid
// now, which it asks the platform for (platform/process/DriverProcessId.h): an entry whose
// process ended without the driver telling it yet is never answered for the pid's next holder.
// When the holder cannot be told (the platform cannot open it, for want of descriptors say), the
// answer is the last running entry added on the pid, with a warning (at most one a minute, with
// the count of those left out): never nothing, which the process-access check would take for a
// pid that guards nothing.
//
// The records of ended processes are kept until the sweep (RemoveDeadProcesses) passes them, and
// hold at most MaxEndedRecordBytes together: each is charged EntryOverheadBytes, the texts of its
// record (ProcessInfo's TextBytes: image path, command line and parsed command line, each up to
// 32,767 characters) and InjectedThreadBytes for each thread injection it keeps. Past the bound the
// records of the processes that ended longest ago go first, with a warning at most once a minute;
// a process forgotten so is answered as unknown (no reason, no marks, no injections). Records of
// running processes are kept while they run, one per running process the driver told of, whole:
// the cryptomining rules match a running process's command line. Once a process has ended its
// record keeps the first KeptCommandLineCharacters of the command line (the parsed command line,
// made from the whole text, stays whole).

#include "common/logging/RateLimitedLine.h"
#include "common/time/ClockInterface.h"
#include "config/settings/SelfDefense.h"
#include "contracts/protection/processes/ProcessInfoCollectionInterface.h"
#include "contracts/updates/UpdatableInterface.h"

#include <boost/container_hash/hash.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

namespace Morvane::Dravik::Tervalis::Protection {

class ProcessInfoCollection : public ProcessInfoCollectionInterface, public UpdatableInterface<Cfg::SelfDefense> {
public:
    // The driver's id of the process that holds a pid now; nothing when no process does (last
    // error 87, or none set), or, with the open's error as the last error, when the holder could
    // not be opened (4 when no descriptor is free).
    using PidHolder = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;

    // What the records of ended processes may hold together, charged as the header says.
    static constexpr std::size_t MaxEndedRecordBytes = 32 * 1024 * 1024;
    // How much of a command line the record of an ended process keeps.
    static constexpr std::size_t KeptCommandLineCharacters = 1024;
    // What a record takes besides its texts: the entry with its index nodes and buckets.
    static constexpr std::size_t EntryOverheadBytes = 512;
    // What one kept thread injection takes (a hash node of the thread and the other process).
    static constexpr std::size_t InjectedThreadBytes = 64;
    // Once records forgotten, and the command lines cut at ends, held this much together, the
    // allocator's free pages go back to the system (long texts are freed into its arenas, not to
    // the system).
    static constexpr std::size_t ReturnFreedMemoryAfter = 8 * 1024 * 1024;

    // Without a pid holder, the platform's (Platform::RunningProcessId).
    explicit ProcessInfoCollection(const Common::ClockInterface& clock, PidHolder pidHolder = nullptr);

    void AddProcess(const ProcessInfo& info) override;
    bool DescribeProcess(const ProcessInfo& info) override;
    boost::optional<ProcessInfo> GetProcessInfo(SystemWideProcessId id) override;
    boost::optional<ProcessInfo> FindProcessInfo(InternalProcessId id, boost::optional<MonitoredReason>* reason) override;
    bool IsImageRunning(const std::string& pattern) override;
    bool IsTrustedIgnoreInjection(InternalProcessId id) override;
    void MarkTrustedIgnoreInjection(InternalProcessId id) override;
    bool IsInjectedByCrt(InternalProcessId id) override;
    void MarkInjectedByCrt(InternalProcessId id) override;
    void MarkProcessStopped(InternalProcessId id) override;
    void RemoveDeadProcesses(std::int32_t minutes) override;
    void ForEachProcess(const std::function<void(const ProcessInfo&)>& function) override;
    void SetMonitoredReason(InternalProcessId id, boost::optional<MonitoredReason> reason) override;
    boost::optional<MonitoredReason> GetMonitoredReason(InternalProcessId id) override;
    bool MarkThreadInjection(InternalProcessId source, InternalProcessId target, std::uint32_t thread) override;
    boost::optional<InjectedThreads> GetInjectedThreadsByTarget(const ProcessInfo& info) override;
    boost::optional<InjectedThreads> GetInjectedThreadsBySource(const ProcessInfo& info) override;

    bool HasTrustedThumbprint(const FileInfo& info) override;
    bool HasAllowedMutableAccessIssuee(const FileInfo& info) override;
    bool IsMorvaneSigned(const FileInfo& info) override;
    bool IsListedImagePath(const std::wstring& path) override;
    bool IsInterpreterImage(const FileInfo& info) override;
    bool IsMicrosoftSigned(const FileInfo& info) override;
    bool CanBeBlacklisted(const FileInfo& info, boost::optional<bool> critical) override;

    void OnSessionDeleted() override;

    // How many records of ended processes are kept, and what they are charged, of MaxEndedRecordBytes.
    std::size_t EndedRecordCount();
    std::size_t EndedRecordBytes();

    // The previous document is not read.
    void Update(std::shared_ptr<Cfg::SelfDefense> previous, std::shared_ptr<Cfg::SelfDefense> current) override;

protected:
    // Whether the verified signer's name is one of the settings' critical issuees.
    bool HasCriticalIssuee(const FileInfo& info);

private:
    struct ProcessEntry {
        ProcessInfo info;
        boost::optional<std::int64_t> exitTime;  // clock nanoseconds of MarkProcessStopped
        boost::optional<MonitoredReason> monitoredReason;
        InjectedThreads injectedOn;  // threads others created here, with their source
        InjectedThreads injectedBy;  // threads this process created elsewhere, with their target
        bool trustedIgnoreInjection = false;
        bool injectedByCrt = false;
    };
    struct InternalIdOf {
        using result_type = InternalProcessId;
        result_type operator()(const ProcessEntry& entry) const { return entry.info.internalId; }
    };
    struct SystemWideIdOf {
        using result_type = SystemWideProcessId;
        result_type operator()(const ProcessEntry& entry) const { return entry.info.systemWideId; }
    };
    using Entries = boost::multi_index_container<
        ProcessEntry,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<InternalIdOf, boost::hash<InternalProcessId>>,
            boost::multi_index::hashed_non_unique<SystemWideIdOf, boost::hash<SystemWideProcessId>>,
            boost::multi_index::sequenced<>>>;

    // The names of the self-defense settings.
    struct NameSets {
        std::unordered_set<std::wstring> criticalIssuees;
        std::unordered_set<std::wstring> mutableAccessIssuees;
        std::unordered_set<std::wstring> makerIssuees;
        std::unordered_set<Common::Sha1Hash, boost::hash<Common::Sha1Hash>> makerThumbprints;
        std::unordered_set<std::wstring> untrustedImages;     // path masks
        std::unordered_set<std::wstring> signedInterpreters;  // path masks of images with a command-line rule
        std::unordered_set<std::wstring> unsignedInterpreters;
    };
    static NameSets ReadNameSets(const Cfg::SelfDefense& document);

    // When the pid's holder cannot be told (its open failed with `error`, not for want of a
    // process): the last added running entry on the pid, with a warning, rather than nothing,
    // which would let a check pass as for a free pid.
    boost::optional<ProcessInfo> LatestRunningOn(SystemWideProcessId id, std::uint32_t error);
    // Runs `change` on the entry of a known id under the exclusive lock; false for an unknown id.
    template <class Change>
    bool ChangeEntry(InternalProcessId id, Change change);
    // `read` of the entry of a known id under the shared lock, or nothing.
    template <class Read>
    auto ReadEntry(InternalProcessId id, Read read) -> boost::optional<decltype(read(std::declval<const ProcessEntry&>()))>;
    std::int64_t Now() const;
    static std::size_t Charge(const ProcessEntry& entry) noexcept;
    // Cuts the record's command line to KeptCommandLineCharacters; the bytes that frees.
    static std::size_t CutCommandLine(ProcessInfo& info);
    // Under the exclusive lock: forgets the entry's place among the ended ones (when it has one).
    void ForgetEnded(const ProcessEntry& entry);
    // Under the exclusive lock: forgets the records that ended longest ago while the ended ones
    // hold more than MaxEndedRecordBytes; returns how many went.
    std::size_t KeepEndedWithinBytes();
    // Under the exclusive lock: true, and counting anew, once the records forgotten since the
    // last time held ReturnFreedMemoryAfter; the caller then gives the free pages back, out of
    // the lock.
    bool FreedEnoughToReturn();

    PidHolder pidHolder_;

    const Common::ClockInterface& clock_;
    // The warning of a pid whose holder cannot be told.
    Logging::RateLimitedLine holderUnknownLines_{clock_};
    // The warning of ended records forgotten past their bound.
    Logging::RateLimitedLine endedBoundLines_{clock_};
    std::shared_mutex mutex_;
    Entries entries_;
    NameSets names_;
    // Exit time and internal id of every ended entry, those that ended longest ago first, with
    // its charge; endedBytes_ is their sum.
    std::map<std::pair<std::int64_t, std::uint64_t>, std::size_t> ended_;
    std::size_t endedBytes_ = 0;
    std::size_t freedSinceReturn_ = 0;  // the charges of ended records forgotten, and the command lines cut, since the last return
};

}  // namespace Morvane::Dravik::Tervalis::Protection
