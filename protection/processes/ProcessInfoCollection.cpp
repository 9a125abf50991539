/*
 * Keeps one record per process under the driver's id and answers questions about its pid,
 * monitoring, injected threads and signer. AddProcess opens a record, DescribeProcess and the Mark
 * methods fill it, and MarkProcessStopped closes it and charges its size to ended_;
 * KeepEndedWithinBytes or RemoveDeadProcesses drops it later. One lock, mutex_, guards the
 * records, the account of ended bytes and the name sets that Update swaps in whole. Asking for a
 * pid's holder and returning freed memory happen outside that lock.
 */
#include "protection/processes/ProcessInfoCollection.h"

#include "contracts/protection/files/ImagePathNamesImage.h"
#include "common/logging/Logger.h"
#include "common/matching/WideRegex.h"
#include "common/process/FreedMemory.h"
#include "common/windows/ErrorText.h"
#include "common/windows/PathMask.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/DriverProcessId.h"
#include "platform/text/TextConversion.h"
#include "protection/processes/BuiltInMakerThumbprints.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

// Exit times are kept in nanoseconds, while RemoveDeadProcesses is given minutes.
constexpr std::int64_t NanosecondsPerMinute = 60'000'000'000;

// Tries the masks one by one until one matches, so the cost grows with the list; an empty set
// matches nothing.
bool AnyMaskMatches(const std::unordered_set<std::wstring>& masks, const std::wstring& path)
{
    return std::any_of(masks.begin(), masks.end(),
                       [&path](const std::wstring& mask) { return Common::Windows::PathMatchesMask(mask, path); });
}

// The verified signer's name, or nothing: facts of a signature that does not verify count for
// nothing.
const boost::optional<std::wstring>& VerifiedIssuee(const FileInfo& info)
{
    // Static because the function returns a reference: a local empty value would be gone before
    // the caller reads it. The other result refers into info and lives only as long as info does.
    static const boost::optional<std::wstring> none;
    return info.SignerVerified ? info.Issuee : none;
}

bool HoldsIssuee(const std::unordered_set<std::wstring>& names, const FileInfo& info)
{
    const auto& issuee = VerifiedIssuee(info);
    return issuee && names.count(*issuee) != 0;
}

void Insert(std::unordered_set<std::wstring>& set, const std::vector<std::string>& texts)
{
    for (const std::string& text : texts) {
        set.insert(Platform::Text::Utf8ToWide(text));
    }
}

}  // namespace

// An empty pidHolder is replaced by the platform's own lookup, so GetProcessInfo can call
// pidHolder_ without testing it.
ProcessInfoCollection::ProcessInfoCollection(const Common::ClockInterface& clock, PidHolder pidHolder)
    : pidHolder_(pidHolder ? std::move(pidHolder) : PidHolder(&Platform::RunningProcessId)), clock_(clock)
{
}

std::int64_t ProcessInfoCollection::Now() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

// Runs change on the record under the exclusive lock and returns false, without running it, when
// the id is unknown. The change must not call back into the collection, which would take the same
// lock again. Going through modify lets the container keep its indexes in step with the changed
// record.
template <class Change>
bool ProcessInfoCollection::ChangeEntry(InternalProcessId id, Change change)
{
    std::unique_lock lock(mutex_);
    auto& byId = entries_.get<0>();
    const auto found = byId.find(id);
    if (found == byId.end()) {
        return false;
    }
    byId.modify(found, change);
    return true;
}

// Runs read under the shared lock and hands back its result by value, so nothing returned refers
// into a record that another thread may change or erase. An unknown id gives none, which callers
// can tell from a stored false or an empty map.
template <class Read>
auto ProcessInfoCollection::ReadEntry(InternalProcessId id, Read read)
    -> boost::optional<decltype(read(std::declval<const ProcessEntry&>()))>
{
    std::shared_lock lock(mutex_);
    const auto& byId = entries_.get<0>();
    const auto found = byId.find(id);
    if (found == byId.end()) {
        return boost::none;
    }
    return read(*found);
}

// The size a record is counted at once its process has ended: a fixed overhead, its texts, and a
// fixed amount for each injected thread in either direction. With 2 threads in injectedOn and 1 in
// injectedBy, three times InjectedThreadBytes is added.
std::size_t ProcessInfoCollection::Charge(const ProcessEntry& entry) noexcept
{
    return EntryOverheadBytes + TextBytes(entry.info) +
           (entry.injectedOn.size() + entry.injectedBy.size()) * InjectedThreadBytes;
}

std::size_t ProcessInfoCollection::CutCommandLine(ProcessInfo& info)
{
    if (info.commandLine.size() <= KeptCommandLineCharacters) {
        return 0;
    }
    const std::size_t freed = (info.commandLine.size() - KeptCommandLineCharacters) * sizeof(wchar_t);
    info.commandLine.resize(KeptCommandLineCharacters);
    // Shortening alone would keep the old capacity, so the memory counted as freed would still be
    // held.
    info.commandLine.shrink_to_fit();
    return freed;
}

// Takes a record out of the account of ended ones and leaves the record itself in place. Call it
// under the exclusive lock and before the record is erased or replaced, because the key is built
// from its exit time and id. A running process has no exit time and nothing to take out.
void ProcessInfoCollection::ForgetEnded(const ProcessEntry& entry)
{
    if (!entry.exitTime) {
        return;
    }
    const auto found = ended_.find({*entry.exitTime, entry.info.internalId.Value()});
    if (found != ended_.end()) {
        // The stored charge is subtracted rather than a fresh one: threads may have been marked on
        // the record since it ended, and endedBytes_ must fall by exactly what was added.
        endedBytes_ -= found->second;
        freedSinceReturn_ += found->second;
        ended_.erase(found);
    }
}

// Erases ended records, longest ended first, until the total is within the limit, and returns how
// many went; a total equal to the limit stays. The caller holds the exclusive lock. The record
// that ended last can go too when its charge alone is over the limit, so iterators to ended
// records must not be used after this call.
std::size_t ProcessInfoCollection::KeepEndedWithinBytes()
{
    std::size_t forgotten = 0;
    auto& byId = entries_.get<0>();
    while (endedBytes_ > MaxEndedRecordBytes && !ended_.empty()) {
        const auto longestAgo = ended_.begin();
        endedBytes_ -= longestAgo->second;
        freedSinceReturn_ += longestAgo->second;
        byId.erase(InternalProcessId(longestAgo->first.second));
        ended_.erase(longestAgo);
        ++forgotten;
    }
    return forgotten;
}

// Answering true also starts the count anew, so the caller must then really call
// Common::ReturnFreedMemory, and do so after releasing the lock.
bool ProcessInfoCollection::FreedEnoughToReturn()
{
    if (freedSinceReturn_ < ReturnFreedMemoryAfter) {
        return false;
    }
    freedSinceReturn_ = 0;
    return true;
}

std::size_t ProcessInfoCollection::EndedRecordCount()
{
    std::shared_lock lock(mutex_);
    return ended_.size();
}

std::size_t ProcessInfoCollection::EndedRecordBytes()
{
    std::shared_lock lock(mutex_);
    return endedBytes_;
}

// A new id joins the end of the sequence, the order LatestRunningOn relies on to find the latest
// process on a pid.
void ProcessInfoCollection::AddProcess(const ProcessInfo& info)
{
    std::unique_lock lock(mutex_);
    auto& byId = entries_.get<0>();
    const auto found = byId.find(info.internalId);
    if (found == byId.end()) {
        entries_.get<2>().push_back(ProcessEntry{info, {}, {}, {}, {}, false, false});
        return;
    }
    // Must come before the replacement, which clears the exit time that leads to the charge in
    // ended_.
    ForgetEnded(*found);
    // Told again (a driver started again names its running processes anew): the driver's ids are
    // never reused, so nothing the entry kept is carried into the start told now.
    byId.replace(found, ProcessEntry{info, {}, {}, {}, {}, false, false});
}

// Replaces only the description, so marks, injected threads and the monitored reason survive. An
// ended process is refused: a late description would otherwise overwrite its stopped state and
// bring back the full command line that was cut.
bool ProcessInfoCollection::DescribeProcess(const ProcessInfo& info)
{
    std::unique_lock lock(mutex_);
    auto& byId = entries_.get<0>();
    const auto found = byId.find(info.internalId);
    if (found == byId.end() || !found->info.running) {
        return false;
    }
    byId.modify(found, [&info](ProcessEntry& entry) { entry.info = info; });
    return true;
}

boost::optional<ProcessInfo> ProcessInfoCollection::GetProcessInfo(SystemWideProcessId id)
{
    // Asked outside the lock: it reads /proc. Several entries may name the pid (a process whose
    // end is not told yet, and the next holder of its pid): only the holder's is the answer.
    Platform::SetLastError(Platform::Error::Success);
    const auto holder = pidHolder_(id.Value());
    if (!holder) {
        const std::uint32_t error = Platform::GetLastError();
        // No error, or one saying there is no such process, means the pid is free. Another error
        // leaves the holder unknown, so the records are asked instead.
        if (error == Platform::Error::Success || Platform::NoSuchProcess(error)) {
            return boost::none;
        }
        return LatestRunningOn(id, error);
    }
    std::shared_lock lock(mutex_);
    const auto& byId = entries_.get<0>();
    const auto found = byId.find(InternalProcessId(*holder));
    // The holder's id alone is not enough: its record may already be marked ended, or may have
    // been told under a different pid.
    if (found == byId.end() || !found->info.running || found->info.systemWideId != id) {
        return boost::none;
    }
    return found->info;
}

boost::optional<ProcessInfo> ProcessInfoCollection::LatestRunningOn(SystemWideProcessId id, std::uint32_t error)
{
    // The pid's holder started after every earlier process on it, which have ended since: of the
    // running entries on the pid, the last added is the holder, or has ended with its end not told
    // yet (and the holder is a process the driver has not told of).
    boost::optional<ProcessInfo> latest;
    {
        std::shared_lock lock(mutex_);
        for (const ProcessEntry& entry : entries_.get<2>()) {
            if (entry.info.running && entry.info.systemWideId == id) {
                latest = entry.info;
            }
        }
    }
    if (latest) {
        // The line is rate limited: Admit gives a value only when it may be written, and that
        // value tells Note how many were left out. This runs after the lock is released.
        if (const auto leftOut = holderUnknownLines_.Admit()) {
            LOG_WARNING << "Cannot tell which process holds PID " << id << " now ("
                        << Platform::Text::WideToUtf8(Common::Windows::GetWin32ErrorText(error)) << "): taking it for "
                        << *latest << ", the last running process known on it" << Logging::RateLimitedLine::Note(*leftOut);
        }
    }
    return latest;
}

// Finds ended processes as well, as long as their records are kept, unlike GetProcessInfo. The
// reason is read under the same lock as the description, so the two belong together; it is left
// untouched when the id is unknown, and the pointer may be null.
boost::optional<ProcessInfo> ProcessInfoCollection::FindProcessInfo(InternalProcessId id, boost::optional<MonitoredReason>* reason)
{
    std::shared_lock lock(mutex_);
    const auto& byId = entries_.get<0>();
    const auto found = byId.find(id);
    if (found == byId.end()) {
        return boost::none;
    }
    if (reason != nullptr) {
        *reason = found->monitoredReason;
    }
    return found->info;
}

// Works in two steps: the pattern picks running records under the lock, and their copies are then
// checked against the actual image without it. A pattern that cannot be compiled is logged and
// counts as not running.
bool ProcessInfoCollection::IsImageRunning(const std::string& pattern)
{
    try {
        const Common::Matching::WideRegex expression(Platform::Text::Utf8ToWide(pattern),
                                                     Common::Matching::WideRegex::Case::Ignored);
        std::vector<ProcessInfo> matching;
        {
            std::shared_lock lock(mutex_);
            for (const ProcessEntry& entry : entries_.get<2>()) {
                if (entry.info.running && expression.Matches(entry.info.imagePath)) {
                    matching.push_back(entry.info);
                }
            }
        }
        // Only a program that is the file at its image path runs that image.
        return std::any_of(matching.begin(), matching.end(), [](const ProcessInfo& process) {
            return ImagePathNamesImage(process);
        });
    } catch (const std::exception& error) {
        LOG_ERROR << "Failed to check whether an image is running. Regex: "
                  << Common::Windows::EscapedUtf8(Platform::Text::Utf8ToWide(pattern)) << " with error - " << error.what();
    }
    return false;
}

bool ProcessInfoCollection::IsTrustedIgnoreInjection(InternalProcessId id)
{
    const auto mark = ReadEntry(id, [](const ProcessEntry& entry) { return entry.trustedIgnoreInjection; });
    if (!mark) {
        LOG_WARNING << "Fail to find process pid " << id << " to check trusted ignore injection mark flag.";
    }
    // An unknown process counts as not marked.
    return mark.value_or(false);
}

// No method takes the mark back; it lasts until the record is erased or AddProcess replaces it.
void ProcessInfoCollection::MarkTrustedIgnoreInjection(InternalProcessId id)
{
    if (ChangeEntry(id, [](ProcessEntry& entry) { entry.trustedIgnoreInjection = true; })) {
        LOG_INFO << "Mark process pid " << id << " flag as trusted ignore injection.";
    } else {
        LOG_WARNING << "Fail to mark process pid " << id << " flag as trusted ignore injection.";
    }
}

bool ProcessInfoCollection::IsInjectedByCrt(InternalProcessId id)
{
    const auto mark = ReadEntry(id, [](const ProcessEntry& entry) { return entry.injectedByCrt; });
    if (!mark) {
        LOG_WARNING << "Fail to find process pid " << id << " to check if process is mark as injected by CRT.";
    }
    return mark.value_or(false);
}

void ProcessInfoCollection::MarkInjectedByCrt(InternalProcessId id)
{
    if (ChangeEntry(id, [](ProcessEntry& entry) { entry.injectedByCrt = true; })) {
        LOG_INFO << "Mark process pid " << id << " as injected by CRT.";
    } else {
        LOG_WARNING << "Fail to mark process pid " << id << " flag as injected by CRT.";
    }
}

// Closes a record once: it sets the exit time, cuts the command line, charges what is left to
// ended_, then makes room if the total is over the limit. An unknown id is ignored.
void ProcessInfoCollection::MarkProcessStopped(InternalProcessId id)
{
    const std::int64_t now = Now();
    std::size_t forgotten = 0;
    bool returnFreed = false;
    {
        std::unique_lock lock(mutex_);
        auto& byId = entries_.get<0>();
        const auto found = byId.find(id);
        // A second stop for the same process would charge its record twice under two exit times.
        if (found == byId.end() || found->exitTime) {
            return;
        }
        byId.modify(found, [this, now](ProcessEntry& entry) {
            entry.exitTime = now;
            entry.info.running = false;
            freedSinceReturn_ += CutCommandLine(entry.info);
        });
        // Measured after the cut, so the charge covers only what is kept, and before
        // KeepEndedWithinBytes, which may erase this very record.
        const std::size_t charge = Charge(*found);
        // The key pairs exit time with id: the time orders the records by age, and the id
        // separates processes that ended at the same instant. ForgetEnded rebuilds the same pair.
        ended_.emplace(std::pair{now, id.Value()}, charge);
        endedBytes_ += charge;
        forgotten = KeepEndedWithinBytes();
        returnFreed = FreedEnoughToReturn();
    }
    // The decision was taken under the lock, but the work waits until it is released so that other
    // callers are not held up.
    if (returnFreed) {
        Common::ReturnFreedMemory();
    }
    if (forgotten != 0) {
        if (const auto leftOut = endedBoundLines_.Admit()) {
            LOG_WARNING << "The records of ended processes hold at most " << MaxEndedRecordBytes
                        << " bytes: forgot " << forgotten << " of those that ended longest ago"
                        << Logging::RateLimitedLine::Note(*leftOut);
        }
    }
}

// Erases the records of processes that ended at least the given minutes ago. With 5 minutes the
// age is 300,000,000,000 nanoseconds, and a process that ended exactly that long ago goes too.
// Running processes have no exit time and stay.
void ProcessInfoCollection::RemoveDeadProcesses(std::int32_t minutes)
{
    LOG_INFO << "Removing dead processes from internal process information collection...";
    const std::int64_t now = Now();
    const std::int64_t age = static_cast<std::int64_t>(minutes) * NanosecondsPerMinute;
    bool returnFreed = false;
    {
        std::unique_lock lock(mutex_);
        auto& inOrder = entries_.get<2>();
        for (auto entry = inOrder.begin(); entry != inOrder.end();) {
            if (entry->exitTime && now - *entry->exitTime >= age) {
                // The account is settled while the record still exists; erase then returns the
                // next position, so the loop does not advance by itself.
                ForgetEnded(*entry);
                entry = inOrder.erase(entry);
            } else {
                ++entry;
            }
        }
        returnFreed = FreedEnoughToReturn();
    }
    if (returnFreed) {
        Common::ReturnFreedMemory();
    }
}

// Calls the function on copies after the lock is released, so it may call back into the
// collection. It sees ended processes too, in the order of the sequence, and a record may have
// changed or gone by the time its copy is handed over.
void ProcessInfoCollection::ForEachProcess(const std::function<void(const ProcessInfo&)>& function)
{
    std::vector<ProcessInfo> copies;
    {
        std::shared_lock lock(mutex_);
        copies.reserve(entries_.size());
        for (const ProcessEntry& entry : entries_.get<2>()) {
            copies.push_back(entry.info);
        }
    }
    for (const ProcessInfo& info : copies) {
        function(info);
    }
}

// An empty reason clears the stored one; an unknown process is ignored without a log line.
void ProcessInfoCollection::SetMonitoredReason(InternalProcessId id, boost::optional<MonitoredReason> reason)
{
    ChangeEntry(id, [&reason](ProcessEntry& entry) { entry.monitoredReason = reason; });
}

boost::optional<MonitoredReason> ProcessInfoCollection::GetMonitoredReason(InternalProcessId id)
{
    // ReadEntry wraps one optional in another, and value_or flattens them: an unknown process and
    // one without a reason both give none.
    return ReadEntry(id, [](const ProcessEntry& entry) { return entry.monitoredReason; }).value_or(boost::none);
}

// Records one injection at both ends. For thread 7 injected by A into B, B's injectedOn maps 7 to
// A and A's injectedBy maps 7 to B. The lock is held across both halves, so readers do not see one
// without the other being attempted.
bool ProcessInfoCollection::MarkThreadInjection(InternalProcessId source, InternalProcessId target, std::uint32_t thread)
{
    std::unique_lock lock(mutex_);
    auto& byId = entries_.get<0>();
    const auto targetEntry = byId.find(target);
    if (targetEntry == byId.end()) {
        LOG_WARNING << "Fail to mark thread injection in a target process " << target << " as the process cannot be found.";
        return false;
    }
    bool known = false;
    // try_emplace keeps the source recorded first: a repeated thread number only causes a warning,
    // and the call goes on.
    byId.modify(targetEntry, [&](ProcessEntry& entry) { known = !entry.injectedOn.try_emplace(thread, source).second; });
    if (known) {
        LOG_WARNING << "Thread " << thread << " was previously mark as injected on process " << target;
    }
    const auto sourceEntry = byId.find(source);
    if (sourceEntry == byId.end()) {
        LOG_WARNING << "Fail to mark thread injection from source process " << source << " as the process cannot be found.";
        return false;
    }
    byId.modify(sourceEntry, [&](ProcessEntry& entry) { known = !entry.injectedBy.try_emplace(thread, target).second; });
    if (known) {
        LOG_WARNING << "Thread " << thread << " was previously mark as injected by process " << source;
    }
    return true;
}

// Gives the threads injected into the process, each with its source. None means the process is
// unknown; an empty map means it is known and has no such thread.
boost::optional<InjectedThreads> ProcessInfoCollection::GetInjectedThreadsByTarget(const ProcessInfo& info)
{
    auto threads = ReadEntry(info.internalId, [](const ProcessEntry& entry) { return entry.injectedOn; });
    if (!threads) {
        LOG_WARNING << "Fail to find process " << info << " to retrieve injected threads.";
    }
    return threads;
}

// The opposite direction: the threads this process injected, each with its target.
boost::optional<InjectedThreads> ProcessInfoCollection::GetInjectedThreadsBySource(const ProcessInfo& info)
{
    auto threads = ReadEntry(info.internalId, [](const ProcessEntry& entry) { return entry.injectedBy; });
    if (!threads) {
        LOG_WARNING << "Fail to find process " << info << " to retrieve injected threads.";
    }
    return threads;
}

bool ProcessInfoCollection::HasTrustedThumbprint(const FileInfo& info)
{
    // Both ways to match need a verified signer, so files that cannot match are turned away before
    // the lock is taken.
    if (!info.SignerVerified || (!info.Thumbprint && !info.Issuee)) {
        return false;
    }
    std::shared_lock lock(mutex_);
    return (info.Thumbprint && names_.makerThumbprints.count(*info.Thumbprint) != 0) || HoldsIssuee(names_.makerIssuees, info);
}

bool ProcessInfoCollection::HasAllowedMutableAccessIssuee(const FileInfo& info)
{
    std::shared_lock lock(mutex_);
    return HoldsIssuee(names_.mutableAccessIssuees, info);
}

bool ProcessInfoCollection::HasCriticalIssuee(const FileInfo& info)
{
    std::shared_lock lock(mutex_);
    return HoldsIssuee(names_.criticalIssuees, info);
}

// Each call takes and releases the shared lock itself, so it must not be called with mutex_ held.
bool ProcessInfoCollection::IsMorvaneSigned(const FileInfo& info)
{
    return HasTrustedThumbprint(info) || HasCriticalIssuee(info);
}

// Looks at the path alone, whatever the file's signature, across all three mask lists.
bool ProcessInfoCollection::IsListedImagePath(const std::wstring& path)
{
    std::shared_lock lock(mutex_);
    return AnyMaskMatches(names_.untrustedImages, path) || AnyMaskMatches(names_.signedInterpreters, path) ||
           AnyMaskMatches(names_.unsignedInterpreters, path);
}

bool ProcessInfoCollection::IsInterpreterImage(const FileInfo& info)
{
    bool signedInterpreter = false;
    {
        std::shared_lock lock(mutex_);
        signedInterpreter = AnyMaskMatches(names_.signedInterpreters, info.Path);
        // The unsigned masks count only for a path that no signed mask matches; once a signed mask
        // matches, the signature decides.
        if (!signedInterpreter) {
            return AnyMaskMatches(names_.unsignedInterpreters, info.Path);
        }
    }
    return IsMicrosoftSigned(info);
}

bool ProcessInfoCollection::IsMicrosoftSigned(const FileInfo& info)
{
    const auto& issuee = VerifiedIssuee(info);
    return issuee && issuee->find(L"Microsoft") != std::wstring::npos;
}

// A known critical answer settles it and the signature is not looked at: critical false gives
// true, critical true gives false. Only without that answer does the signer decide.
bool ProcessInfoCollection::CanBeBlacklisted(const FileInfo& info, boost::optional<bool> critical)
{
    return critical ? !*critical : !IsMorvaneSigned(info);
}

void ProcessInfoCollection::OnSessionDeleted()
{
    LOG_INFO << "Session deleted, clearing process information cache.";
    std::unique_lock lock(mutex_);
    // All three are reset together, because ended_ and endedBytes_ describe records in entries_.
    // The name sets stay, since they come from the settings and not from the session.
    entries_.clear();
    ended_.clear();
    endedBytes_ = 0;
}

ProcessInfoCollection::NameSets ProcessInfoCollection::ReadNameSets(const Cfg::SelfDefense& document)
{
    NameSets names;
    Insert(names.criticalIssuees, document.Issuees.Critical.Name);
    Insert(names.mutableAccessIssuees, document.Issuees.AllowedMutableAccess.Name);
    if (document.Issuees.Morvane) {
        Insert(names.makerIssuees, document.Issuees.Morvane->Name);
    }
    for (const std::string& thumbprint : document.Thumbprints.Morvane) {
        names.makerThumbprints.insert(Common::HashFromHexString(thumbprint));
    }
    // The built-in thumbprints join the same set as those from the settings, so
    // HasTrustedThumbprint treats them alike and duplicates collapse.
    for (const std::string_view thumbprint : BuiltInMakerThumbprints()) {
        names.makerThumbprints.insert(Common::HashFromHexString(thumbprint));
    }
    // An entry with a command line rule names an interpreter, and one without names an untrusted
    // image. Interpreters are kept apart by signed and unsigned, while plain images from both
    // lists share one set.
    const auto sort = [](const std::vector<Cfg::UntrustedProcess>& entries, std::unordered_set<std::wstring>& images,
                         std::unordered_set<std::wstring>& interpreters) {
        for (const Cfg::UntrustedProcess& entry : entries) {
            (entry.CommandLineRule ? interpreters : images).insert(Platform::Text::Utf8ToWide(entry.Name));
        }
    };
    sort(document.Processes.Untrusted.Signed, names.untrustedImages, names.signedInterpreters);
    sort(document.Processes.Untrusted.Unsigned, names.untrustedImages, names.unsignedInterpreters);
    return names;
}

void ProcessInfoCollection::Update(std::shared_ptr<Cfg::SelfDefense> /*previous*/, std::shared_ptr<Cfg::SelfDefense> current)
{
    // Built before the lock is taken, so readers wait only for the swap, and an exception while
    // reading leaves the old sets in force. Without a current document every set becomes empty.
    NameSets names = current ? ReadNameSets(*current) : NameSets{};
    std::unique_lock lock(mutex_);
    names_ = std::move(names);
}

}  // namespace Morvane::Dravik::Tervalis::Protection
