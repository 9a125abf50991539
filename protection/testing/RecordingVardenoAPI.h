/*
 * Stands in for the driver library by logging each call and choosing its status from tables the
 * test fills. Every override goes through Record, which stores the call and picks the status under
 * the mutex, then runs afterCall unlocked. Overrides with output then lock again and fill it if
 * the status is 0, directly or through Answer, Count or List. The mutex is not recursive, so
 * Record must finish before an override or helper locks. Nothing is simulated between calls:
 * deleting a session or removing an item leaves the records as they are.
 */
#pragma once

// Test double of VardenoAPIInterface: records every call with its arguments and answers from
// what the test set, without a library or driver.
//
//   auto api = std::make_shared<RecordingVardenoAPI>();
//   api->SetStatus("VardenoStartSession", 1359);             // every later start fails
//   api->SetStatusForText("VardenoSelfDefenseAddFileItem", L"D:\\Data", 5);   // only for this path
//   api->nextSessionId = VardenoGuid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
//   ... the code under test ...
//   EXPECT_EQ(api->CallNames(), (std::vector<std::string>{"VardenoInit", "VardenoCreateSession"}));
//   EXPECT_EQ(api->Calls()[1].numbers, ...);
//
// Each call records its name, its session id (when it takes one), its numbers in argument order
// (masks, ids, accesses, categories, trust statuses; the range of a file mask as start and size)
// and its texts. A call answers the status set for its name (0 unless set). A successful
// VardenoCreateSession writes nextSessionId and keeps a copy of the parameters; the queries
// answer from the records below, and an id without a record answers 2. Set the members before
// the code under test runs; the calls may then come from any thread.

#include "contracts/protection/driver/VardenoAPIInterface.h"

#include "platform/text/TextConversion.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Morvane::Dravik::Tervalis::Protection::Testing {

// One logged call. An absent sessionId means the function takes none, or, for
// VardenoCreateSession, that the id is an output. Numbers are widened to 64 bits so that masks,
// flags and ids fit one list.
struct VardenoCall {
    std::string name;
    std::optional<VardenoGuid> sessionId;
    std::vector<std::uint64_t> numbers;
    std::vector<std::wstring> texts;
};

class RecordingVardenoAPI : public VardenoAPIInterface {
public:
    // The braced lists become the vector's elements, so {apiVersion} is one entry with that value,
    // not a length. The empty braces before it give an absent session id.
    std::uint32_t VardenoInit(std::uint32_t apiVersion) override { return Record("VardenoInit", {}, {apiVersion}); }
    std::uint32_t VardenoDone() override { return Record("VardenoDone", {}, {}); }
    // The outputs are written after Record returns, so an afterCall hook running for this call
    // still sees the previous CreatedParameters(). On a nonzero status sessionId and the kept
    // parameters stay unchanged. Successive creations return the same id unless the test changes
    // nextSessionId.
    std::uint32_t VardenoCreateSession(VardenoGuid& sessionId, const VardenoSessionParameters& parameters) override
    {
        const std::uint32_t status = Record("VardenoCreateSession", {}, {});
        // Taken after Record has released the mutex; locking before that call would make the
        // thread lock a mutex it already holds.
        std::lock_guard lock(mutex_);
        if (status == 0) {
            sessionId = nextSessionId;
            createdParameters_ = std::make_shared<VardenoSessionParameters>(parameters);
        }
        return status;
    }
    std::uint32_t VardenoDeleteSession(const VardenoGuid& sessionId) override
    {
        return Record("VardenoDeleteSession", sessionId, {});
    }
    std::uint32_t VardenoStartSession(const VardenoGuid& sessionId, std::uint8_t startMask) override
    {
        return Record("VardenoStartSession", sessionId, {startMask});
    }
    std::uint32_t VardenoStopSession(const VardenoGuid& sessionId) override
    {
        return Record("VardenoStopSession", sessionId, {});
    }
    // information is left untouched when the status is not 0.
    std::uint32_t VardenoGetBasicSessionInformation(const VardenoGuid& sessionId,
                                                    VardenoBasicSessionInformation& information) override
    {
        const std::uint32_t status = Record("VardenoGetBasicSessionInformation", sessionId, {});
        std::lock_guard lock(mutex_);
        if (status == 0) {
            information = basicInformation;
        }
        return status;
    }
    std::uint32_t VardenoSetFeaturesEnabled(const VardenoGuid& sessionId, std::uint32_t feature,
                                            std::uint8_t enabled) override
    {
        return Record("VardenoSetFeaturesEnabled", sessionId, {feature, enabled});
    }
    std::uint32_t VardenoGetProcessInformation(std::uint64_t processId, VardenoProcessInformation& information) override
    {
        // Record is evaluated as an argument, so it has logged the call, run afterCall and
        // released the mutex before Answer locks. The record is looked up after the hook, so one
        // the hook adds or erases already counts for this call.
        return Answer(Record("VardenoGetProcessInformation", {}, {processId}), processes, processId, information);
    }
    std::uint32_t VardenoGetNetworkConnectionInformation(std::uint64_t connectionId,
                                                         VardenoNetworkConnectionInformation& information) override
    {
        return Answer(Record("VardenoGetNetworkConnectionInformation", {}, {connectionId}), connections, connectionId,
                      information);
    }
    // This call and the resume and terminate calls below just log the session and process id; no
    // thread is touched, and a process without a record still answers the chosen status.
    std::uint32_t VardenoSuspendProcessInjectedThreads(const VardenoGuid& sessionId, std::uint64_t processId) override
    {
        return Record("VardenoSuspendProcessInjectedThreads", sessionId, {processId});
    }
    std::uint32_t VardenoResumeProcessInjectedThreads(const VardenoGuid& sessionId, std::uint64_t processId) override
    {
        return Record("VardenoResumeProcessInjectedThreads", sessionId, {processId});
    }
    std::uint32_t VardenoTerminateProcessInjectedThreads(const VardenoGuid& sessionId, std::uint64_t processId) override
    {
        return Record("VardenoTerminateProcessInjectedThreads", sessionId, {processId});
    }
    std::uint32_t VardenoGetNumberOfModifiedFilesByConnection(const VardenoGuid& sessionId, std::uint64_t connectionId,
                                                              std::uint32_t& count) override
    {
        return Count(Record("VardenoGetNumberOfModifiedFilesByConnection", sessionId, {connectionId}),
                     modifiedFilesByConnection, connectionId, count);
    }
    std::uint32_t VardenoGetModifiedFilesByConnection(const VardenoGuid& sessionId, std::uint64_t connectionId,
                                                      const VardenoModifiedFilesRange& range,
                                                      VardenoModifiedFiles* files, std::uint32_t& bufferSize) override
    {
        // bufferSize is logged as the caller passed it, before List may overwrite it with the
        // needed size. A first try with too small a buffer and the retry thus show up as two calls
        // with different last numbers.
        return List(Record("VardenoGetModifiedFilesByConnection", sessionId,
                           {connectionId, range.first, range.count, bufferSize}),
                    modifiedFilesByConnection, connectionId, range, files, bufferSize);
    }
    std::uint32_t VardenoGetNumberOfModifiedFilesByProcess(const VardenoGuid& sessionId, std::uint64_t processId,
                                                           std::uint32_t& count) override
    {
        return Count(Record("VardenoGetNumberOfModifiedFilesByProcess", sessionId, {processId}), modifiedFilesByProcess,
                     processId, count);
    }
    std::uint32_t VardenoGetModifiedFilesByProcess(const VardenoGuid& sessionId, std::uint64_t processId,
                                                   const VardenoModifiedFilesRange& range, VardenoModifiedFiles* files,
                                                   std::uint32_t& bufferSize) override
    {
        return List(Record("VardenoGetModifiedFilesByProcess", sessionId,
                           {processId, range.first, range.count, bufferSize}),
                    modifiedFilesByProcess, processId, range, files, bufferSize);
    }
    std::uint32_t VardenoRestoreFilesModifiedByProcess(const VardenoGuid& sessionId, std::uint64_t processId) override
    {
        return Record("VardenoRestoreFilesModifiedByProcess", sessionId, {processId});
    }
    std::uint32_t VardenoCleanupSnapshotsByProcess(const VardenoGuid& sessionId, std::uint64_t processId) override
    {
        return Record("VardenoCleanupSnapshotsByProcess", sessionId, {processId});
    }
    std::uint32_t VardenoAddFileMask(const VardenoGuid& sessionId, const std::wstring& mask,
                                     const std::uint32_t& maskType, const VardenoFileRange& range) override
    {
        // The mask is the first text, so SetStatusForText can fail a single mask. For type 1,
        // start 0 and size 4096 the numbers are {1, 0, 4096}.
        return Record("VardenoAddFileMask", sessionId, {maskType, range.start, range.size}, {mask});
    }
    std::uint32_t VardenoRemoveFileMask(const VardenoGuid& sessionId, const std::wstring& mask,
                                        const std::uint32_t& maskType) override
    {
        return Record("VardenoRemoveFileMask", sessionId, {maskType}, {mask});
    }
    std::uint32_t VardenoSelfDefenseAddFileItem(const VardenoGuid& sessionId, const std::wstring& path,
                                                std::uint32_t desiredAccess) override
    {
        return Record("VardenoSelfDefenseAddFileItem", sessionId, {desiredAccess}, {path});
    }
    // Logged under its own name, so a status set for VardenoSelfDefenseAddFileItem does not apply
    // here. The same holds for the other Ex variants.
    std::uint32_t VardenoSelfDefenseAddFileItemEx(const VardenoGuid& sessionId, const std::wstring& path,
                                                  std::uint32_t desiredAccess, std::uint32_t softwareCategory,
                                                  std::uint32_t softwareId) override
    {
        return Record("VardenoSelfDefenseAddFileItemEx", sessionId, {desiredAccess, softwareCategory, softwareId},
                      {path});
    }
    std::uint32_t VardenoSelfDefenseRemoveFileItem(const VardenoGuid& sessionId, const std::wstring& path) override
    {
        return Record("VardenoSelfDefenseRemoveFileItem", sessionId, {}, {path});
    }
    std::uint32_t VardenoSelfDefenseAddRegistryItem(const VardenoGuid& sessionId, const std::wstring& key,
                                                    const std::wstring& value, std::uint32_t desiredAccess) override
    {
        // The key is the first text and the value the second, also when the value is empty.
        // SetStatusForText looks at the first, so it can't single out one value under a key.
        return Record("VardenoSelfDefenseAddRegistryItem", sessionId, {desiredAccess}, {key, value});
    }
    std::uint32_t VardenoSelfDefenseAddRegistryItemEx(const VardenoGuid& sessionId, const std::wstring& key,
                                                      const std::wstring& value, std::uint32_t desiredAccess,
                                                      std::uint32_t softwareCategory,
                                                      std::uint32_t softwareId) override
    {
        return Record("VardenoSelfDefenseAddRegistryItemEx", sessionId, {desiredAccess, softwareCategory, softwareId},
                      {key, value});
    }
    std::uint32_t VardenoSelfDefenseRemoveRegistryItem(const VardenoGuid& sessionId, const std::wstring& key) override
    {
        return Record("VardenoSelfDefenseRemoveRegistryItem", sessionId, {}, {key});
    }
    std::uint32_t VardenoSelfDefenseAddProcessItem(const VardenoGuid& sessionId, std::uint64_t process,
                                                   std::uint32_t processAccess, std::uint32_t threadAccess) override
    {
        return Record("VardenoSelfDefenseAddProcessItem", sessionId, {process, processAccess, threadAccess});
    }
    std::uint32_t VardenoSelfDefenseAddProcessItemEx(const VardenoGuid& sessionId, std::uint64_t process,
                                                     std::uint32_t processAccess, std::uint32_t threadAccess,
                                                     std::uint32_t softwareCategory, std::uint32_t softwareId) override
    {
        return Record("VardenoSelfDefenseAddProcessItemEx", sessionId,
                      {process, processAccess, threadAccess, softwareCategory, softwareId});
    }
    std::uint32_t VardenoSelfDefenseRemoveProcessItem(const VardenoGuid& sessionId, std::uint64_t process) override
    {
        return Record("VardenoSelfDefenseRemoveProcessItem", sessionId, {process});
    }
    std::uint32_t VardenoSetProcessTrustStatus(std::uint64_t processId, const std::uint32_t& trustStatus) override
    {
        // Trust status calls take no session, so the logged sessionId is absent; the process id
        // comes before the status in the numbers.
        return Record("VardenoSetProcessTrustStatus", {}, {processId, trustStatus});
    }
    std::uint32_t VardenoSetImageFileTrustStatus(const std::wstring& imagePath,
                                                 const std::uint32_t& trustStatus) override
    {
        // The numbers hold just the trust status here, because the image is identified by its path
        // in the texts.
        return Record("VardenoSetImageFileTrustStatus", {}, {trustStatus}, {imagePath});
    }
    std::uint32_t VardenoSetConnectionTrustStatus(std::uint64_t connectionId,
                                                  const std::uint32_t& trustStatus) override
    {
        return Record("VardenoSetConnectionTrustStatus", {}, {connectionId, trustStatus});
    }

    // Every later call of the named function answers the status.
    void SetStatus(const std::string& name, std::uint32_t status)
    {
        std::lock_guard lock(mutex_);
        statuses_[name] = status;
    }
    // Every later call of the named function whose first text is `text` (a mask, a path, a key)
    // answers the status; it comes before the status of SetStatus.
    void SetStatusForText(const std::string& name, const std::wstring& text, std::uint32_t status)
    {
        std::lock_guard lock(mutex_);
        textStatuses_[{name, text}] = status;
    }
    // Returns a copy made under the lock, so the result stays stable while other threads go on
    // recording.
    std::vector<VardenoCall> Calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> CallNames() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& call : calls_) {
            names.push_back(call.name);
        }
        return names;
    }
    // Drops the log alone; the set statuses and the kept creation parameters remain in force.
    void ClearCalls()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // A copy of the parameters of the last successful creation, or null.
    std::shared_ptr<const VardenoSessionParameters> CreatedParameters() const
    {
        std::lock_guard lock(mutex_);
        return createdParameters_;
    }

    // Not all zero, so an id that was written can be told from a value-initialised one.
    VardenoGuid nextSessionId{0x1D2C3B4A, 0x0005, 0x00A6, {0x00, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D}};
    VardenoBasicSessionInformation basicInformation{};
    // Each pointer stored here must be non-null, because Answer dereferences it for a matching id.
    // Connections are held by value and have no such rule.
    std::map<std::uint64_t, std::shared_ptr<VardenoProcessInformation>> processes;
    std::map<std::uint64_t, VardenoNetworkConnectionInformation> connections;
    // The order of each vector is the order in which files are handed out, and range.first is an
    // index into it. An id with an empty vector is known and has 0 files; an id without an entry
    // answers 2.
    std::map<std::uint64_t, std::vector<std::wstring>> modifiedFilesByProcess;
    std::map<std::uint64_t, std::vector<std::wstring>> modifiedFilesByConnection;
    // Run after each call is recorded, with the call's name, on the calling thread and with no
    // lock held: a test acts through it in the middle of the code under test (a stop that comes
    // between two requests).
    std::function<void(const std::string& name)> afterCall;

private:
    // The status is chosen before the hook runs, so a SetStatus made inside afterCall affects
    // later calls, not this one. A hook that calls the API on this object enters Record again and
    // is itself run again, so it needs its own condition to stop.
    std::uint32_t Record(const char* name, std::optional<VardenoGuid> sessionId, std::vector<std::uint64_t> numbers,
                         std::vector<std::wstring> texts = {})
    {
        const std::uint32_t status = RecordLocked(name, sessionId, std::move(numbers), std::move(texts));
        if (afterCall) {
            afterCall(name);
        }
        return status;
    }
    // Takes the mutex itself, so the caller must not hold it. Storing the call and choosing its
    // status form one locked step.
    std::uint32_t RecordLocked(const char* name, std::optional<VardenoGuid> sessionId,
                               std::vector<std::uint64_t> numbers, std::vector<std::wstring> texts)
    {
        std::lock_guard lock(mutex_);
        if (!texts.empty()) {
            // Looked up before texts is moved into the log, since the first text is part of the
            // key. Calls without texts skip this table.
            const auto forText = textStatuses_.find({name, texts.front()});
            if (forText != textStatuses_.end()) {
                calls_.push_back({name, sessionId, std::move(numbers), std::move(texts)});
                return forText->second;
            }
        }
        calls_.push_back({name, sessionId, std::move(numbers), std::move(texts)});
        const auto found = statuses_.find(name);
        // A function without a set status succeeds, so tests configure just the failures.
        return found == statuses_.end() ? 0 : found->second;
    }

    // Serves both record maps. A failing status wins over a missing record: status 5 with an
    // unknown id gives 5, status 0 with an unknown id gives 2, and in both cases out is unchanged.
    template <class Records, class Out>
    std::uint32_t Answer(std::uint32_t status, const Records& records, std::uint64_t id, Out& out) const
    {
        std::lock_guard lock(mutex_);
        const auto found = records.find(id);
        if (status != 0 || found == records.end()) {
            return status != 0 ? status : 2;
        }
        // The choice must be made at compile time: processes maps to shared pointers and
        // connections to plain structures, and the dereference would not compile for the latter.
        if constexpr (std::is_same_v<typename Records::mapped_type, std::shared_ptr<Out>>) {
            out = *found->second;
        } else {
            out = found->second;
        }
        return 0;
    }

    using FileLists = std::map<std::uint64_t, std::vector<std::wstring>>;

    // count is written on success alone. An id with three files gives status 0 and count 3, one
    // with an empty list gives status 0 and count 0, and an unknown id gives 2 with count as it
    // was.
    std::uint32_t Count(std::uint32_t status, const FileLists& lists, std::uint64_t id, std::uint32_t& count) const
    {
        std::lock_guard lock(mutex_);
        const auto found = lists.find(id);
        if (status != 0 || found == lists.end()) {
            return status != 0 ? status : 2;
        }
        count = static_cast<std::uint32_t>(found->second.size());
        return 0;
    }

    // As the library answers: 87 for a count of 0, 122 with the size needed for a buffer too
    // small, else the files from range.first on.
    std::uint32_t List(std::uint32_t status, const FileLists& lists, std::uint64_t id,
                       const VardenoModifiedFilesRange& range, VardenoModifiedFiles* files,
                       std::uint32_t& bufferSize) const
    {
        std::lock_guard lock(mutex_);
        const auto found = lists.find(id);
        if (status != 0 || found == lists.end()) {
            return status != 0 ? status : 2;
        }
        // Checked before the buffer size, so a null files pointer answers 87 even with bufferSize
        // 0; asking for the needed size takes a non-null pointer and a range.count above 0.
        if (range.count == 0 || files == nullptr) {
            return 87;
        }
        // The size follows the requested count, not the files present: asking for 10 when 3 exist
        // still needs room for 10. It is compared in 64 bits and narrowed just for the output.
        const std::uint64_t needed = VARDENO_MODIFIED_FILES_SIZE(range.count);
        if (bufferSize < needed) {
            bufferSize = static_cast<std::uint32_t>(needed);
            return 122;
        }
        const auto& list = found->second;
        // The loop uses this field as its write position, so it must start at 0 whatever the
        // caller's buffer held.
        files->count = 0;
        // Stops at the end of the list or at the requested count, whichever comes first. With 5
        // files, first 3 and count 4, it copies indexes 3 and 4 and leaves files->count at 2. A
        // first at or past the end gives status 0 with no files.
        for (std::size_t index = range.first; index < list.size() && files->count < range.count; ++index) {
            const std::u16string path = Platform::Text::WideToUtf16(list[index]);
            // Keeps one unit free for the terminator, so a longer path is cut to
            // VARDENO_PATH_UNITS - 1 units instead of running past its entry.
            const std::size_t units = std::min<std::size_t>(path.size(), VARDENO_PATH_UNITS - 1);
            // Takes the entry at the old count and then raises the count, which therefore equals
            // the number of paths written.
            char16_t* entry = files->paths[files->count++];
            std::copy_n(path.data(), units, entry);
            entry[units] = u'\0';
        }
        return 0;
    }

    // Mutable so that the const readers and lookup helpers can lock. It guards the private members
    // below; the public members are written by the test without it, which is why they are to be
    // set beforehand.
    mutable std::mutex mutex_;
    std::vector<VardenoCall> calls_;
    std::map<std::string, std::uint32_t> statuses_;
    // Keyed by function name and first text together, so the same path can have a different status
    // for each function.
    std::map<std::pair<std::string, std::wstring>, std::uint32_t> textStatuses_;
    std::shared_ptr<VardenoSessionParameters> createdParameters_;
};

}  // namespace Morvane::Dravik::Tervalis::Protection::Testing
