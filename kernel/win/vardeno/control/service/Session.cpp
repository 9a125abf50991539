/*
 * Binds one driver API session to a C++ object: the constructor initialises the API and creates
 * the session, the client's methods add rules or start, stop and restore, and the destructor
 * undoes the construction. The driver API reports through static callbacks, which find their
 * object through currentSession. File callbacks record the processes that change files, and
 * Restore later asks the driver to roll back each of them. Process callbacks apply the trust rules
 * that Trust has stored. The trust rules, the recorded processes and the started processes each
 * have their own lock, as callbacks can run alongside client calls.
 */
#include "kernel/win/vardeno/control/service/Session.h"

#include "core/common/Error.h"
#include "core/common/ErrorRecord.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/framework/usermode/objects/Guid.h"
#include "platform/fs/PathMapping.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/LowerCase.h"
#include "platform/text/TextConversion.h"
#include "platform/trust/TrustTable.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Morvane::Kernel::Vardeno::Control {

namespace {

// The callbacks receive nothing that names their session, so they look it up here. The latest
// session constructed takes the place, even while an older one is still held by a running call.
std::atomic<Session*> currentSession{nullptr};

// The sessions that have initialised the driver API and not yet ended it. Initialising and ending
// happen under the lock, so an ending session never ends the API that a newer one has just begun
// to use.
std::mutex apiUsersLock;
std::size_t apiUsers = 0;

constexpr std::size_t kTextUnits = 512;

// A null text becomes an empty string, so callbacks can trace a missing path.
std::wstring Wide(const char16_t* text)
{
    return text != nullptr ? Platform::Text::Utf16ToWide(text) : std::wstring();
}

// Copies the text into a field of 512 units with its terminator; false when it does not fit.
bool CopyText(const std::wstring& text, char16_t (&field)[kTextUnits])
{
    const std::u16string units = Platform::Text::WideToUtf16(text);
    // The terminator needs one of the 512 units, so 511 units fit and 512 do not. The length is
    // taken after the conversion, where a character outside the basic plane counts as two units.
    if (units.size() >= kTextUnits) {
        return false;
    }
    std::memcpy(field, units.c_str(), (units.size() + 1) * sizeof(char16_t));
    return true;
}

}  // namespace

// Turns an error into a Win32 status by taking the first Windows error record in its chain. An
// HRESULT of the Win32 facility gives its low half, so 0x80070005 becomes 5; another failure, such
// as 0x80004005, becomes 31. Without such a record the starting value 0x8000FFFF also ends as 31.
std::uint32_t StatusSearch(const Common::Error& error)
{
    std::uint32_t hresult = 0x8000FFFF;
    for (const Common::ErrorRecord* record = error.Record(); record != nullptr; record = record->next) {
        if (record->code == Common::kErrorWindowsErrorRecord) {
            // For this kind of record the size field carries the HRESULT, not a length.
            hresult = record->size;
            break;
        }
    }
    if ((hresult & 0x80000000u) == 0) {
        return 0;
    }
    if ((hresult & 0xFFFF0000u) == 0x80070000u) {
        return hresult & 0xFFFFu;
    }
    return 31;
}

Session::Session(DriverApiInterface& api, const std::wstring& storageVolume, const std::wstring& recoveredFilesFolder,
                 std::uint64_t storageSize, std::uint32_t maxFiles, std::uint32_t maxFileSize, std::uint32_t& status)
    : api_(api)
{
    // Set before the driver session is created, so a callback that arrives during the creation
    // already finds this object. A failure reported through status still leaves a constructed
    // object, whose destructor does the cleaning up; an exception does not run the destructor,
    // hence the handler below.
    currentSession = this;
    try {
        Construct(storageVolume, recoveredFilesFolder, storageSize, maxFiles, maxFileSize, status);
    } catch (...) {
        // An error of the driver API's binding passes to the caller; no callback may find this session.
        Session* self = this;
        currentSession.compare_exchange_strong(self, nullptr);
        throw;
    }
}

void Session::Construct(const std::wstring& storageVolume, const std::wstring& recoveredFilesFolder,
                        std::uint64_t storageSize, std::uint32_t maxFiles, std::uint32_t maxFileSize,
                        std::uint32_t& status)
{
    auto parameters = std::make_unique<VardenoSessionParameters>();
    // Fields that are not set below reach the driver API as zero.
    std::memset(parameters.get(), 0, sizeof(VardenoSessionParameters));
    // Checked before Init, so a text that is too long leaves the driver API and its user count
    // untouched.
    if (!CopyText(storageVolume, parameters->storageVolume) ||
        !CopyText(recoveredFilesFolder, parameters->recoveredFilesFolder)) {
        status = kStatusInvalidParameter;
        VARDENO_TRACE_E(L"Session[%p]: failed to create session, error 0x%x\n", this, status);
        return;
    }
    {
        const std::lock_guard lock(apiUsersLock);
        status = api_.Init(kDriverApiVersion);  // when it raises, the session is not made
        // The count and the flag change together whatever status Init returned, because the
        // destructor goes by the flag alone when it lowers the count. When Init raises, neither
        // has changed.
        ++apiUsers;
        apiStarted_ = true;
    }
    if (status != 0) {
        VARDENO_TRACE_E(L"Session[%p]: failed to init driver API, error 0x%x\n", this, status);
        return;
    }
    // Writes and changes through a mapping share one callback, as both simply mark the process as
    // a modifier.
    parameters->onFileWrite = &Session::OnFileChanged;
    parameters->onProcessCreateDelete = &Session::OnProcessEvent;
    parameters->onFileOverwrite = &Session::OnFileOverwritten;
    parameters->onFileDelete = &Session::OnFileDeleted;
    parameters->onFileRename = &Session::OnFileRenamed;
    parameters->onMappedFileChange = &Session::OnFileChanged;
    parameters->onFileRestore = &Session::OnFileRestored;
    parameters->storageSize = storageSize;
    parameters->maxFiles = maxFiles;
    parameters->maxFileSize = maxFileSize;
    // Fills id_, which the later driver calls of this object use to name the session.
    status = api_.CreateSession(&id_, parameters.get());
    if (status != 0) {
        VARDENO_TRACE_E(L"Session[%p]: failed to create session, error 0x%x\n", this, status);
    } else {
        VARDENO_TRACE_T(L"Session[%p]: created session %ws\n", this, IdText());
    }
}

// Works in the order the driver needs: the session is deleted while the API is still initialised,
// and Done follows if this was the last user. currentSession is cleared last, so a callback
// delivered during DeleteSession still finds this object with its members intact. A failed delete
// is traced and the rest goes on.
Session::~Session()
{
    if (apiStarted_) {
        if (const std::uint32_t status = api_.DeleteSession(&id_); status != 0) {
            VARDENO_TRACE_E(L"Session[%p]: failed to delete session, error 0x%x\n", this, status);
        }
        const std::lock_guard lock(apiUsersLock);
        // With an old session still held by a call and a new one in the slot the count is 2; the
        // old one lowers it to 1 and leaves the API running, and the last one reaches 0 and ends
        // it. Done runs under the lock, so a new session's Init waits for it.
        if (--apiUsers == 0) {
            api_.Done();
        }
    }
    VARDENO_TRACE_T(L"Session[%p]: destroyed\n", this);
    Session* self = this;
    // Clears the pointer only if it still names this session. When a newer session has replaced
    // it, the exchange fails and the newer one goes on receiving callbacks.
    currentSession.compare_exchange_strong(self, nullptr);
}

std::wstring Session::IdText() const
{
    // The driver's GUID and the framework's are separate types, so the value is copied field by
    // field before it is formatted.
    Shared::GuidValue value;
    value.Data1 = id_.Data1;
    value.Data2 = id_.Data2;
    value.Data3 = id_.Data3;
    std::copy(std::begin(id_.Data4), std::end(id_.Data4), value.Data4.begin());
    return Platform::Text::Utf8ToWide(Shared::Guid(value).ToString());
}

std::uint32_t Session::Start()
{
    VARDENO_TRACE_T(L"Session[%p]: Start\n", this);
    const std::uint8_t features = kSessionFeatures;
    const std::uint32_t status = api_.StartSession(&id_, &features);
    if (status != 0) {
        VARDENO_TRACE_E(L"Session[%p]: failed to start session, error 0x%x\n", this, status);
        return status;
    }
    VARDENO_TRACE_T(L"Session[%p]: started\n", this);
    return 0;
}

// Leaves the recorded processes alone, so Restore still has its list after the session has been
// stopped.
std::uint32_t Session::Stop()
{
    VARDENO_TRACE_T(L"Session[%p]: Stop\n", this);
    const std::uint32_t status = api_.StopSession(&id_);
    if (status != 0) {
        VARDENO_TRACE_E(L"Session[%p]: failed to stop session, error 0x%x\n", this, status);
        return status;
    }
    VARDENO_TRACE_T(L"Session[%p]: stopped\n", this);
    return 0;
}

std::uint32_t Session::Track(const std::wstring& path, const Contract::Range& range)
{
    VARDENO_TRACE_T(L"Session[%p]: Track %ws, (%I64x, %x) \n", this, path, range.Start, range.Size);
    const std::u16string mask = Platform::Text::WideToUtf16(path);
    const std::uint32_t maskType = 0;
    const VardenoFileRange fileRange{static_cast<std::uint64_t>(range.Start), static_cast<std::uint32_t>(range.Size)};
    // Each call sends one mask with one range. Repeated paths are not filtered here, so several
    // ranges of a file take several calls.
    const std::uint32_t status = api_.AddFileMask(&id_, mask.c_str(), &maskType, &fileRange);
    if (status != 0) {
        VARDENO_TRACE_E(L"Session[%p]: failed to add tracking rule, error 0x%x\n", this, status);
        return status;
    }
    VARDENO_TRACE_T(L"Session[%p]: tracking rule added successfully\n", this);
    return 0;
}

// Starts the program and then protects it by its process id, which exists only after the start. A
// Common::Error from the start is turned into a status; other exceptions pass to the caller.
std::uint32_t Session::StartProtectedProcess(const std::wstring& path)
{
    auto process = std::make_unique<UserMode::Process>();
    try {
        process->Start(path, false, false);
    } catch (const Common::Error& error) {
        return StatusSearch(error);
    }
    const std::uint32_t status = api_.SelfDefenseAddProcessItem(&id_, process->Id(), kAllAccess, kAllAccess);
    // The process object is kept with the session only once the rule is accepted; otherwise it is
    // released on return.
    if (status == 0) {
        const std::lock_guard lock(processLock_);
        startedProcesses_.push_back(std::move(process));
    }
    return status;
}

// The meaning of path depends on the type: a mask for files and for registry keys, but the program
// to start for a process. A type outside these three gives kStatusNotSupported without a driver
// call.
std::uint32_t Session::Protect(const std::wstring& path, Contract::ResourceType type)
{
    VARDENO_TRACE_T(L"Session[%p]: Protect (%ws, %u)\n", this, path, static_cast<std::uint32_t>(type));
    const std::u16string mask = Platform::Text::WideToUtf16(path);
    std::uint32_t status = 0;
    switch (type) {
    case Contract::ResourceType::ResourceTypeFile:
        status = api_.SelfDefenseAddFileItem(&id_, mask.c_str(), kAllAccess);
        break;
    case Contract::ResourceType::ResourceTypeRegistry:
        status = api_.SelfDefenseAddRegistryItem(&id_, mask.c_str(), u"*", kAllAccess);
        break;
    case Contract::ResourceType::ResourceTypeProcess:
        status = StartProtectedProcess(path);
        break;
    default:
        status = kStatusNotSupported;
        break;
    }
    if (status != 0) {
        VARDENO_TRACE_E(L"Session[%p]: failed to add protection rule, error 0x%x\n", this, status);
        return status;
    }
    VARDENO_TRACE_T(L"Session[%p]: protection rule added successfully\n", this);
    return 0;
}

// Stores a rule without calling the driver. The rules are read in ProcessStarted, so a new one
// affects processes that start later and does not revisit those already running.
std::uint32_t Session::Trust(const std::wstring& path)
{
    {
        // Exclusive, against the shared lock that IsProcessTrusted takes for reading.
        const std::unique_lock lock(trustLock_);
        // The keyword must match exactly; "Signed" would be stored as a path.
        if (path == L"signed") {
            VARDENO_TRACE_T(L"Session[%p]: Trust signed processes\n", this);
            trustSigned_ = true;
        } else {
            VARDENO_TRACE_T(L"Session[%p]: Trust %ws\n", this, path);
            trustedPaths_.push_back(path);
        }
    }
    VARDENO_TRACE_T(L"Session[%p]: trust rule added successfully\n", this);
    return 0;
}

// Asks the driver to roll back each recorded process in turn. A failure for one is traced and does
// not keep the others from being restored, and the result is 0 either way. The record is not
// emptied, so a second call asks for the same processes again.
std::uint32_t Session::Restore()
{
    VARDENO_TRACE_T(L"Session[%p]: Restore\n", this);
    std::set<std::uint64_t> processes;
    {
        const std::lock_guard lock(fileLock_);
        // Works on a copy so that fileLock_ is free during the driver calls; file callbacks need
        // that lock to record a process and would otherwise wait for the whole restore.
        processes = modifyingProcesses_;
    }
    for (const std::uint64_t process : processes) {
        const std::uint32_t status = api_.RestoreFilesModifiedByProcess(&id_, process);
        VARDENO_TRACE_T(L"Session[%p]: restore files modified by process 0x%I64X, result 0x%x\n", this, process, status);
    }
    return 0;
}

// Tries the listed paths first, as that needs no file access, and checks the signature only when
// "signed" has been given. The lower-case path serves comparison and traces; the path in its own
// case is used to open the file, since native file names can be case-sensitive.
bool Session::IsProcessTrusted(const std::wstring& lowerCasePath, const std::wstring& imagePath)
{
    {
        const std::shared_lock lock(trustLock_);
        for (const std::wstring& entry : trustedPaths_) {
            // Compares without case because Trust stores entries as the client wrote them.
            if (Platform::Text::EqualsNoCase(entry, lowerCasePath)) {
                VARDENO_TRACE_T(L"Session[%p]: process %ws was defined trusted\n", this, lowerCasePath);
                return true;
            }
        }
        // Decided inside the block, so the shared lock is gone before the signature check reads
        // the file and Trust does not have to wait for it.
        if (!trustSigned_) {
            return false;
        }
    }
    // Only the file's own signature counts; catalogues are not consulted.
    const std::optional<std::filesystem::path> native = Platform::Fs::ToNativePath(imagePath);
    // A path with no native form is treated like a failed check: the process is not trusted.
    if (native && Platform::Trust::QueryFileTrust(*native).providerResult == Platform::Trust::TrustResult::Verified) {
        VARDENO_TRACE_T(L"Session[%p]: process %ws is trusted because of properly signed executable\n", this,
                        lowerCasePath);
        return true;
    }
    VARDENO_TRACE_T(L"Session[%p]: coudn't verify signature on the process %ws\n", this, lowerCasePath);
    return false;
}

void Session::AddModifyingProcess(std::uint64_t process)
{
    const std::lock_guard lock(fileLock_);
    // The set holds a process once however many files it changes, so ten writes by one process
    // lead to one restore call.
    modifyingProcesses_.insert(process);
}

// Looks up the new process and marks it trusted in the driver when a rule matches. If its
// information cannot be read, or the marking fails, that is traced and the process keeps the
// status it had.
void Session::ProcessStarted(std::uint64_t process)
{
    auto information = std::make_unique<VardenoProcessInformation>();
    std::memset(information.get(), 0, sizeof(VardenoProcessInformation));
    if (const std::uint32_t status = api_.GetProcessInformation(process, information.get()); status != 0) {
        VARDENO_TRACE_E(L"Session[%p]: failed to get process 0x%I64x information, error 0x%x\n", this, process, status);
        return;
    }
    // Ends the text by force, because Wide reads up to a terminator and would run past a buffer
    // that was filled completely.
    information->imagePath[std::size(information->imagePath) - 1] = u'\0';
    const std::wstring imagePath = Wide(information->imagePath);
    std::wstring lowerCasePath = imagePath;
    Platform::Text::MakeLowerCase(lowerCasePath);
    VARDENO_TRACE_T(L"Session[%p]: OnProcessEvent: process %ws started\n", this, imagePath);
    // The test of value4 comes first, so the rules and a possible signature check are skipped when
    // it is not 0.
    if (information->value4 == 0 && IsProcessTrusted(lowerCasePath, imagePath)) {
        const std::uint32_t trusted = 1;
        if (const std::uint32_t result = api_.SetProcessTrustStatus(process, &trusted); result != 0) {
            VARDENO_TRACE_E(L"Session[%p]: failed to set process %ws (%I64X) trusted, error 0x%x\n", this,
                            lowerCasePath, process, result);
        }
    }
}

// Like the other callbacks, it is noexcept and called from the driver API, so an exception from
// building the text or inserting the process must be swallowed here or it would end the program.
void Session::OnFileChanged(const char16_t* path, std::uint64_t process, const VardenoDataRange*,
                            const VardenoDataRange*, std::uint32_t) noexcept
{
    try {
        // Read once into a local, so the null test and the use see the same pointer even if
        // another session takes its place meanwhile.
        Session* session = currentSession;
        if (session != nullptr) {
            VARDENO_TRACE_T(L"Session[%p]::OnFileChanged, path: %ws, process: 0x%I64x\n", session, Wide(path), process);
            session->AddModifyingProcess(process);
        }
    } catch (...) {
    }
}

void Session::OnFileOverwritten(const char16_t* path, std::uint64_t process, const VardenoDataRange*,
                                std::uint32_t) noexcept
{
    try {
        Session* session = currentSession;
        if (session != nullptr) {
            VARDENO_TRACE_T(L"Session[%p]::OnFileOverwritten, path: %ws, process: 0x%I64x\n", session, Wide(path),
                            process);
            session->AddModifyingProcess(process);
        }
    } catch (...) {
    }
}

void Session::OnFileDeleted(const char16_t* path, std::uint64_t process, const VardenoDataRange*,
                            std::uint32_t deleteType, std::uint8_t fullRead, std::uint32_t) noexcept
{
    try {
        Session* session = currentSession;
        if (session != nullptr) {
            VARDENO_TRACE_T(L"Session[%p]::OnFileDeleted, path: %ws, process: 0x%I64x, type: %u, fullRead: %u\n",
                            session, Wide(path), process, deleteType, static_cast<std::uint32_t>(fullRead));
            // Deletions are recorded whatever their type, so Restore also covers a process that
            // has only deleted files.
            session->AddModifyingProcess(process);
        }
    } catch (...) {
    }
}

void Session::OnFileRenamed(const char16_t* newPath, const char16_t* oldPath, std::uint64_t process,
                            std::uint32_t) noexcept
{
    try {
        Session* session = currentSession;
        if (session != nullptr) {
            VARDENO_TRACE_T(L"Session[%p]::OnFileRenamed, \"%ws\" -> \"%ws\", process: 0x%I64x\n", session,
                            Wide(newPath), Wide(oldPath), process);
            // A rename counts as a modification too, even when the content of the file is
            // unchanged.
            session->AddModifyingProcess(process);
        }
    } catch (...) {
    }
}

// Traces the outcome and records nothing, so a restored file does not add its process to the
// modifiers again. The session pointer is only printed, which is why it needs no null test.
void Session::OnFileRestored(const char16_t* path, const char16_t* restoredPath, std::uint64_t process,
                             std::uint32_t result) noexcept
{
    try {
        VARDENO_TRACE_T(L"Session[%p]::OnFileRestored, \"%ws\" -> \"%ws\", process: 0x%I64x, result 0x%x\n",
                        currentSession.load(), Wide(path), Wide(restoredPath), process, result);
    } catch (...) {
    }
}

void Session::OnProcessEvent(std::uint64_t process, std::uint64_t, std::uint32_t* event) noexcept
{
    try {
        Session* session = currentSession;
        // The event pointer is tested before it is read, and events other than a creation are
        // ignored. ProcessStarted runs inside the callback, so the trust decision is made before
        // control returns to the driver API.
        if (session != nullptr && event != nullptr && *event == VARDENO_PROCESS_CREATED) {
            session->ProcessStarted(process);
        }
    } catch (...) {
    }
}

}  // namespace Morvane::Kernel::Vardeno::Control
