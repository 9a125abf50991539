/*
 * Keeps the process's single control device and turns client calls into request blocks sent to the
 * driver. GetInstance creates and opens the device on demand, and DestroyInstance takes it away,
 * stops its sessions and closes it, with one mutex guarding the shared reference. Sessions live in
 * a map guarded by deviceLock_: CreateSession adds one once the driver accepts it, StartSession
 * starts the local side before telling the driver, while StopSession and DeleteSession tell the
 * driver first. The other calls fill a block, some after checking that the session is known, and
 * return the resulting status.
 */
#include "kernel/win/vardeno/dll/ControlDevice.h"

#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/vardeno/dll/BuildNumber.h"
#include "kernel/win/vardeno/dll/RegistryPathConversion.h"
#include "kernel/win/vardeno/dll/Session.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <iterator>
#include <cwctype>
#include <string>
#include <vector>

namespace Morvane::Kernel::Vardeno::Dll {

namespace Error = Platform::Error;

namespace {

// The process-wide instance and what guards it. Never destroyed: a client that ends without
// VardenoDone leaves the instance to the end of the process, whose exit-time destruction must not
// stop sessions, join the connection's workers or trace through objects already destroyed.
//
// The mutex is held only to take, set or drop the reference, never while the device is opened
// or the sessions are stopped, so no call waits on it for long: the opening and the stopping are
// marked by `changing` instead, and VardenoInit and VardenoDone wait for each other on the
// condition. A call that finds no instance (also while VardenoDone stops the sessions) fails with
// 21 at once, so a callback that calls the library while VardenoDone waits for it returns.
struct InstanceState {
    std::mutex mutex;
    std::condition_variable changed;
    // Null until a creation has succeeded, and null again from the moment a destruction takes it,
    // even while that destruction is still running.
    std::shared_ptr<ControlDevice> instance;
    bool changing = false;  // a creation or a destruction is under way
};

InstanceState& Instance()
{
    // Built on first use, and only once even when several threads arrive together, since the
    // language guards the initialisation of local statics.
    static auto* const state = new InstanceState;
    return *state;
}

// Marks a creation or destruction as under way from a lock held on the state's mutex (which it
// leaves unlocked) until its end, when the waiting calls are woken.
class ChangeScope {
public:
    // The lock must be held on entry. Setting the mark before unlocking leaves no gap in which
    // another thread could see no change under way and start its own.
    ChangeScope(InstanceState& state, std::unique_lock<std::mutex>& lock) : state_(state), lock_(lock)
    {
        state_.changing = true;
        lock_.unlock();
    }
    ~ChangeScope()
    {
        // The mark is cleared under the mutex, so a thread that has just tested it and is about to
        // sleep cannot miss the wake-up. The running thread must not hold the mutex through
        // another guard here, or this would block for good.
        lock_.lock();
        state_.changing = false;
        state_.changed.notify_all();
    }
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

private:
    InstanceState& state_;
    // Held by reference, so the caller's lock must be declared before the scope and outlive it.
    std::unique_lock<std::mutex>& lock_;
};

// The array size comes from the type, so the search stays inside the field: in a field of four
// units, "abc" with its terminator passes and "abcd" without one fails.
template <std::size_t Units>
bool HasTerminator(const char16_t (&field)[Units])
{
    return std::find(std::begin(field), std::end(field), u'\0') != std::end(field);
}

// Null gives an empty string, so the trace lines can be written before the client's text has been
// checked.
std::wstring Wide(const char16_t* text)
{
    return Platform::Text::Utf16ToWide(text != nullptr ? std::u16string_view(text) : std::u16string_view());
}

}  // namespace

// Copies the bytes of the GUID as they lie in memory, with no change of byte order.
SessionIdField SessionIdBytes(const Shared::Guid& id) noexcept
{
    SessionIdField bytes{};
    std::memcpy(bytes.data(), &id.Value(), bytes.size());
    return bytes;
}

// An existing instance is returned whatever version is asked for. Version 0 is a pure lookup: it
// neither creates a device nor waits for a change under way, and gives null when there is none.
// With another version the caller waits for a running change to end and then creates the device
// itself if it is still absent.
std::shared_ptr<ControlDevice> ControlDevice::GetInstance(std::uint32_t apiVersion)
{
    InstanceState& state = Instance();
    std::unique_lock lock(state.mutex);
    if (state.instance || apiVersion == 0) {
        return state.instance;
    }
    // A callback would wait for the VardenoDone that waits for it.
    if (state.changing && Session::IsCallbackThread()) {
        return nullptr;
    }
    state.changed.wait(lock, [&] { return !state.changing; });
    // Tested again after the wait, because the change may have been another thread's creation,
    // whose device is then shared instead of making a second one.
    if (state.instance) {
        return state.instance;
    }
    // From here the mutex is free while the device opens. Every way out, an exception included,
    // clears the mark, so after a failed creation the next waiting thread makes its own attempt.
    ChangeScope change(state, lock);
    auto instance = std::make_shared<ControlDevice>(apiVersion);
    if (const std::uint32_t status = instance->Init(); status != Error::Success) {
        VARDENO_TRACE_E("Control device is not ready, status 0x%x\n", status);
        return nullptr;
    }
    // The scope has unlocked the caller's lock, so the mutex is taken anew to publish the device.
    // This guard is declared after `change` and so unlocks before it ends; in the other order the
    // relock in ~ChangeScope would block on its own thread.
    std::lock_guard set(state.mutex);
    state.instance = instance;
    return instance;
}

void ControlDevice::DestroyInstance()
{
    InstanceState& state = Instance();
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return !state.changing; });
    // Taken out before the sessions are stopped, so lookups with version 0 find nothing from now
    // on. The mutex stays held until the change is marked, so no creation can slip in between.
    std::shared_ptr<ControlDevice> instance = std::move(state.instance);
    if (!instance) {
        return;
    }
    ChangeScope change(state, lock);
    // Calls that took the instance before finish on it; their requests fail once it is closed.
    instance->Stop();
    // Comes after Stop, which still needs the open device to send its delete requests.
    instance->Done();
    // Dropped before `change` ends: if this is the last reference, the old device is gone before a
    // waiting GetInstance starts a new one. A call that still holds a reference keeps the object
    // alive longer.
    instance.reset();
}

// The same test by which GetInstance keeps a callback from waiting for a change under way.
bool ControlDevice::IsInSessionCallback()
{
    return Session::IsCallbackThread();
}

// Sets up the names and members only. GetInstance publishes the object after Init has succeeded as
// well.
ControlDevice::ControlDevice(std::uint32_t apiVersion)
    : DriverApiClient(L"VardenoControl", kBuildNumber, true),
      apiVersion_(apiVersion),
      traceFrame_(L"Vardeno", kBuildNumber),
      threads_(MakeSystemThreadControl())
{
    VARDENO_TRACE_T(L"Control device 0x%p: created, api version %u\n", this, apiVersion_);
}

ControlDevice::~ControlDevice()
{
    VARDENO_TRACE_T(L"Control device 0x%p: destroyed\n", this);
    // Done in the body, so the sessions in the map are released while the other members and the
    // base class still exist.
    sessions_.clear();
}

// Gives a shared reference, so the session stays alive for the caller even if another thread
// removes it from the map meanwhile; null for an unknown id.
std::shared_ptr<Session> ControlDevice::FindSession(const Shared::Guid& id)
{
    UserMode::CriticalSectionLock lock(deviceLock_);
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
}

void ControlDevice::AddSession(std::shared_ptr<Session> session)
{
    UserMode::CriticalSectionLock lock(deviceLock_);
    const Shared::Guid id = session->GetId();
    sessions_.insert_or_assign(id, std::move(session));
}

void ControlDevice::RemoveSession(const Shared::Guid& id)
{
    std::shared_ptr<Session> removed;  // stopped and freed outside the lock
    // Declared after `removed`, so it is released first at the end of the function. Swapping the
    // two would free the session under deviceLock_.
    UserMode::CriticalSectionLock lock(deviceLock_);
    if (const auto found = sessions_.find(id); found != sessions_.end()) {
        removed = std::move(found->second);
        sessions_.erase(found);
    }
}

void ControlDevice::SetThreadControl(std::shared_ptr<ThreadControlInterface> threads)
{
    threads_ = std::move(threads);
}

// The session enters the map only after the driver has accepted it, so a refusal leaves the map
// unchanged and the new object is dropped on return.
std::uint32_t ControlDevice::CreateSession(const Shared::Guid& id, const VardenoSessionParameters* parameters)
{
    // The driver reads both texts up to their terminator, which must lie inside the field.
    if (!HasTerminator(parameters->storageVolume) || !HasTerminator(parameters->recoveredFilesFolder)) {
        return Error::InvalidParameter;
    }
    auto session = std::make_shared<Session>(id, parameters);
    auto block = std::make_unique<Request::CreateSession>();
    block->SessionId = SessionIdBytes(id);
    // The two texts go as the client wrote them; the defaults change only the request.
    static_assert(sizeof(block->StorageVolume) == sizeof(parameters->storageVolume));
    std::memcpy(&block->StorageVolume, parameters->storageVolume, sizeof(parameters->storageVolume));
    std::memcpy(&block->RecoveredFilesFolder, parameters->recoveredFilesFolder,
                sizeof(parameters->recoveredFilesFolder));
    // Zero asks for a default. With all three values zero the request carries 1000 files, a
    // storage size of 3072 and a file size limit of 3072 / 10 = 307. The limit follows the storage
    // size in use, so a size of 5000 without a limit gives 500.
    const std::uint32_t maxFiles = parameters->maxFiles != 0 ? parameters->maxFiles : 1000;
    const std::uint64_t storageSize = parameters->storageSize != 0 ? parameters->storageSize : 3072;
    const std::uint32_t maxFileSize =
        parameters->maxFileSize != 0 ? parameters->maxFileSize : static_cast<std::uint32_t>(storageSize / 10);
    block->StorageSize.Set(storageSize);
    block->MaxFiles.Set(maxFiles);
    block->MaxFileSize.Set(maxFileSize);

    const std::uint32_t status = Send(RequestCode::CreateSession, *block);
    if (status != Error::Success) {
        VARDENO_TRACE_E(L"CreateSession failed, status 0x%X\n", status);
        return status;
    }
    AddSession(std::move(session));
    return Error::Success;
}

// The local side starts first, because the request carries the session's connection id and the
// driver should find the session ready when it acts on it.
std::uint32_t ControlDevice::StartSession(const Shared::Guid& id, std::uint8_t features)
{
    VARDENO_TRACE_T("StartSession\n");
    const std::shared_ptr<Session> session = FindSession(id);
    if (!session) {
        VARDENO_TRACE_E("StartSession: Can't find session\n");
        return Error::FileNotFound;
    }
    if (Common::Error error = session->Start(); !error.IsEmpty()) {
        VARDENO_TRACE_E("Can't start session\n");
        return Error::InternalError;
    }
    Request::StartSession block;
    block.SessionId = SessionIdBytes(id);
    block.ConnectionId.Set(session->GetConnectionId());
    block.Features.Set(features);
    const std::uint32_t status = Send(RequestCode::StartSession, block);
    if (status != Error::Success) {
        // Undoes the local start when the driver refuses. The session stays in the map and can
        // still be reached by its id.
        session->Stop();
        VARDENO_TRACE_E("StartSession failed, status 0x%X\n", status);
    }
    return status;
}

std::uint32_t ControlDevice::StopSession(const Shared::Guid& id)
{
    VARDENO_TRACE_T("Stop session\n");
    const std::shared_ptr<Session> session = FindSession(id);
    if (!session) {
        VARDENO_TRACE_E("StopSession: Can't find session\n");
        return Error::FileNotFound;
    }
    // Refused before anything is sent, so a session that tries to stop itself from its own
    // callback stays as it was, both here and in the driver.
    if (session->IsInOwnCallback()) {
        return kStopFromOwnCallbackError;
    }
    Request::SessionOnly block;
    block.SessionId = SessionIdBytes(id);
    const std::uint32_t status = Send(RequestCode::StopSession, block);
    // Runs whatever the driver answered, so the local side stops even when the request failed; the
    // caller still gets the driver's status.
    session->Stop();
    if (status != Error::Success) {
        VARDENO_TRACE_E("StopSession failed, status 0x%X\n", status);
    }
    return status;
}

std::uint32_t ControlDevice::DeleteSession(const Shared::Guid& id)
{
    VARDENO_TRACE_T("Delete session\n");
    const std::shared_ptr<Session> session = FindSession(id);
    if (!session) {
        VARDENO_TRACE_E("DeleteSession: Can't find session\n");
        return Error::FileNotFound;
    }
    if (session->IsInOwnCallback()) {
        return kStopFromOwnCallbackError;
    }
    Request::SessionOnly block;
    block.SessionId = SessionIdBytes(id);
    const std::uint32_t status = Send(RequestCode::DeleteSession, block);
    session->Stop();
    // The entry goes even when the driver reports a failure, so a second delete of the id returns
    // FileNotFound. The local `session` reference keeps the object alive until this call returns.
    RemoveSession(id);
    if (status != Error::Success) {
        VARDENO_TRACE_E("Delete session failed, status 0x%X\n", status);
    }
    return status;
}

// Sends a delete, not a stop, for each session. A failure is traced and the loop goes on, so one
// refusal does not keep the others running. The map keeps its entries, which the destructor
// clears.
void ControlDevice::Stop()
{
    VARDENO_TRACE_T(L"Control device 0x%p: stopping\n", this);
    std::vector<std::shared_ptr<Session>> sessions;
    {
        // Only the copying is done under the lock. Stopping a session while holding it would make
        // a callback on another thread that calls FindSession wait until the stop had ended.
        UserMode::CriticalSectionLock lock(deviceLock_);
        for (const auto& [id, session] : sessions_) {
            sessions.push_back(session);
        }
    }
    for (const std::shared_ptr<Session>& session : sessions) {
        Request::SessionOnly block;
        block.SessionId = SessionIdBytes(session->GetId());
        if (const std::uint32_t status = Send(RequestCode::DeleteSession, block); status != Error::Success) {
            VARDENO_TRACE_E(L"DeleteSession failed, status 0x%X\n", status);
        }
        session->Stop();
    }
    VARDENO_TRACE_T(L"Control device 0x%p: stopped\n", this);
}

// One information class is accepted, and others are turned away before a request is built. The id
// is not looked up here, so an unknown one is left to the driver. No buffer length is passed, so
// `information` must have room for kSessionInformationSize bytes.
std::uint32_t ControlDevice::GetSessionInformation(const Shared::Guid& id, std::uint32_t informationClass,
                                                   void* information)
{
    if (informationClass != kBasicSessionInformation) {
        return Error::NotSupported;
    }
    Request::SessionInformation block;
    block.SessionId = SessionIdBytes(id);
    block.InformationClass.Set(informationClass);
    const std::uint32_t status =
        Send(RequestCode::GetSessionInformation, block, kSessionInformationSize, information);
    if (status != Error::Success) {
        VARDENO_TRACE_E(L"GetSessionInformation failed, status 0x%X\n", status);
    }
    return status;
}

std::uint32_t ControlDevice::SetFeaturesEnabled(const Shared::Guid& id, std::uint32_t featureMask, bool enable)
{
    VARDENO_TRACE_T(L"SetFeaturesEnabled: %ws features\n", enable ? L"enable" : L"disable");
    // The lookup only checks that the id is known here; the request is built from the id alone and
    // does not use the session object.
    if (!FindSession(id)) {
        VARDENO_TRACE_E("SetFeaturesEnabled failed: Can't find session \n");
        return Error::FileNotFound;
    }
    Request::SetFeaturesEnabled block;
    block.SessionId = SessionIdBytes(id);
    block.FeatureMask.Set(featureMask);
    // One request serves both directions: the mask goes out unchanged, and this field carries 1 to
    // enable or 0 to disable.
    block.Enable.Set(enable ? 1 : 0);
    return SendOrTrace(__FUNCTION__, RequestCode::SetFeaturesEnabled, block,
                       L"SetFeaturesEnabled failed, status 0x%X\n");
}

// Makes no lookup of the id, unlike SetFeaturesEnabled. Only the low byte of the mode is sent, so
// 0x102 goes out as 2.
std::uint32_t ControlDevice::SetStackTraceMode(const Shared::Guid& id, std::uint32_t mode)
{
    VARDENO_TRACE_T(L"SetStackTraceMode\n");
    Request::SetStackTraceMode block;
    block.SessionId = SessionIdBytes(id);
    block.Mode.Set(static_cast<std::uint8_t>(mode));
    return SendOrTrace(__FUNCTION__, RequestCode::SetStackTraceMode, block, L"SetStackTraceMode failed, status 0x%X\n");
}

std::uint32_t ControlDevice::AddFileMask(const Shared::Guid& id, const char16_t* mask, std::uint32_t maskType,
                                         const VardenoFileRange& range)
{
    VARDENO_TRACE_T(L"AddFileMask: %ws, range (0x%I64x, 0x%x), type %u\n", Wide(mask), range.start, range.size,
                    maskType);
    // Checked before the mask, so an unknown session with an unusable mask gives FileNotFound, not
    // InvalidParameter.
    if (!FindSession(id)) {
        VARDENO_TRACE_E("AddFileMask: Can't find session\n");
        return Error::FileNotFound;
    }
    auto block = std::make_unique<Request::AddFileMask>();
    block->SessionId = SessionIdBytes(id);
    // SetText reports whether the field took the text; a refused mask ends the call before
    // anything reaches the driver.
    if (!block->Mask.SetText(mask)) {
        return Error::InvalidParameter;
    }
    block->RangeStart.Set(range.start);
    block->RangeSize.Set(range.size);
    block->MaskType.Set(maskType);
    return SendOrTrace(__FUNCTION__, RequestCode::AddFileMask, *block, L"AddFileMask failed, status 0x%X\n");
}

// The mask is named by its text and type alone. The range given to AddFileMask is not part of this
// request.
std::uint32_t ControlDevice::RemoveFileMask(const Shared::Guid& id, const char16_t* mask, std::uint32_t maskType)
{
    VARDENO_TRACE_T(L"RemoveFileMask: %ws, type %u\n", Wide(mask), maskType);
    if (!FindSession(id)) {
        VARDENO_TRACE_E("RemoveFileMask: Can't find session\n");
        return Error::FileNotFound;
    }
    auto block = std::make_unique<Request::RemoveFileMask>();
    block->SessionId = SessionIdBytes(id);
    if (!block->Mask.SetText(mask)) {
        return Error::InvalidParameter;
    }
    block->MaskType.Set(maskType);
    return SendOrTrace(__FUNCTION__, RequestCode::RemoveFileMask, *block, L"RemoveFileMask failed, status 0x%X\n");
}

// The access and software values pass through unchanged and unchecked; only an unknown session or
// a refused mask ends the call here.
std::uint32_t ControlDevice::SelfDefenseAddFileItem(const Shared::Guid& id, const char16_t* mask,
                                                    std::uint32_t desiredAccess, std::uint32_t softwareCategory,
                                                    std::uint32_t softwareId)
{
    VARDENO_TRACE_T(L"SelfDefenseAddFileItem(): mask(%ws), desiredAccess(0x%x), swCategory(0x%x), swId(0x%x)\n",
                    Wide(mask), desiredAccess, softwareCategory, softwareId);
    if (!FindSession(id)) {
        VARDENO_TRACE_E(L"SelfDefenseAddFileItem(): no such session.\n");
        return Error::FileNotFound;
    }
    auto block = std::make_unique<Request::SelfDefenseAddFileItem>();
    block->SessionId = SessionIdBytes(id);
    if (!block->Mask.SetText(mask)) {
        return Error::InvalidParameter;
    }
    block->DesiredAccess.Set(desiredAccess);
    block->SoftwareCategory.Set(softwareCategory);
    block->SoftwareId.Set(softwareId);
    return SendOrTrace(__FUNCTION__, RequestCode::SelfDefenseAddFileItem, *block,
                       L"SelfDefenseAddFileItem(): failed with status = 0x%X.\n");
}

// The driver gets the key in its kernel form and the value name in upper case, so both texts can
// differ from what the client passed, while the trace line above the checks shows them as given.
std::uint32_t ControlDevice::SelfDefenseAddRegistryItem(const Shared::Guid& id, const char16_t* keyMask,
                                                        const char16_t* valueMask, std::uint32_t desiredAccess,
                                                        std::uint32_t softwareCategory, std::uint32_t softwareId)
{
    VARDENO_TRACE_T(L"SelfDefenseAddRegistryItem(): keyMask(%ws), valueMask(%ws), desiredAccess(0x%x), "
                    L"swCategory(0x%x), swId(0x%x)\n",
                    Wide(keyMask), Wide(valueMask), desiredAccess, softwareCategory, softwareId);
    if (!FindSession(id)) {
        VARDENO_TRACE_E(L"SelfDefenseAddRegistryItem(): no such session.\n");
        return Error::FileNotFound;
    }
    std::wstring kernelKey = Wide(keyMask);
    // The path is converted in place, and a failure is returned as it is, before a block is made.
    if (const std::uint32_t converted = ConvertRegistryPath(kernelKey); converted != Error::Success) {
        return converted;
    }
    std::wstring value = Wide(valueMask);
    // Folds the value mask to upper case, so "Run" and "RUN" send the same text. A null value mask
    // has become an empty string by now and goes through the same steps.
    for (wchar_t& c : value) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    auto block = std::make_unique<Request::SelfDefenseAddRegistryItem>();
    block->SessionId = SessionIdBytes(id);
    if (!block->KeyMask.SetText(Platform::Text::WideToUtf16(kernelKey)) ||
        !block->ValueMask.SetText(Platform::Text::WideToUtf16(value))) {
        return Error::InvalidParameter;
    }
    block->DesiredAccess.Set(desiredAccess);
    block->SoftwareCategory.Set(softwareCategory);
    block->SoftwareId.Set(softwareId);
    return SendOrTrace(__FUNCTION__, RequestCode::SelfDefenseAddRegistryItem, *block,
                       L"SelfDefenseAddRegistryItem(): failed with status = 0x%X.\n");
}

// The process value goes to the driver as the number the client gave; the cast to a pointer serves
// the trace only. Access to the process and to its threads is given separately.
std::uint32_t ControlDevice::SelfDefenseAddProcessItem(const Shared::Guid& id, std::uint64_t process,
                                                       std::uint32_t processDesiredAccess,
                                                       std::uint32_t threadsDesiredAccess,
                                                       std::uint32_t softwareCategory, std::uint32_t softwareId)
{
    VARDENO_TRACE_T(L"SelfDefenseAddProcessItem(): processHandle(%p), processDesiredAccess(0x%x), "
                    L"threadsDesiredAccess(0x%x), swCategory(0x%x), swId(0x%x)\n",
                    reinterpret_cast<void*>(process), processDesiredAccess, threadsDesiredAccess, softwareCategory,
                    softwareId);
    if (!FindSession(id)) {
        VARDENO_TRACE_E(L"SelfDefenseAddProcessItem(): no such session.\n");
        return Error::FileNotFound;
    }
    Request::SelfDefenseAddProcessItem block;
    block.SessionId = SessionIdBytes(id);
    block.Process.Set(process);
    block.ProcessDesiredAccess.Set(processDesiredAccess);
    block.ThreadsDesiredAccess.Set(threadsDesiredAccess);
    block.SoftwareCategory.Set(softwareCategory);
    block.SoftwareId.Set(softwareId);
    return SendOrTrace(__FUNCTION__, RequestCode::SelfDefenseAddProcessItem, block,
                       L"SelfDefenseAddProcessItem(): failed with status = 0x%X.\n");
}

// The mask alone names the item; the access and software values given when it was added are not
// sent. The registry removal uses the same block type, and the request code tells the two apart.
std::uint32_t ControlDevice::SelfDefenseRemoveFileItem(const Shared::Guid& id, const char16_t* mask)
{
    VARDENO_TRACE_T(L"SelfDefenseRemoveFileItem: mask %ws\n", Wide(mask));
    if (!FindSession(id)) {
        VARDENO_TRACE_E("SelfDefenseRemoveFileItem: Can't find session\n");
        return Error::FileNotFound;
    }
    auto block = std::make_unique<Request::SelfDefenseRemoveMask>();
    block->SessionId = SessionIdBytes(id);
    if (!block->Mask.SetText(mask)) {
        return Error::InvalidParameter;
    }
    return SendOrTrace(__FUNCTION__, RequestCode::SelfDefenseRemoveFileItem, *block,
                       L"SelfDefenseRemoveFileItem failed, status 0x%X\n");
}

std::uint32_t ControlDevice::SelfDefenseRemoveRegistryItem(const Shared::Guid& id, const char16_t* keyMask)
{
    VARDENO_TRACE_T(L"SelfDefenseRemoveRegistryItem: mask %ws\n", Wide(keyMask));
    if (!FindSession(id)) {
        VARDENO_TRACE_E("SelfDefenseRemoveRegistryItem: Can't find session\n");
        return Error::FileNotFound;
    }
    std::wstring kernelKey = Wide(keyMask);
    // The same conversion as in SelfDefenseAddRegistryItem, so the key goes out in the form in
    // which it was added. Without it the driver would get the client's spelling and not the
    // converted one.
    if (const std::uint32_t converted = ConvertRegistryPath(kernelKey); converted != Error::Success) {
        return converted;
    }
    auto block = std::make_unique<Request::SelfDefenseRemoveMask>();
    block->SessionId = SessionIdBytes(id);
    if (!block->Mask.SetText(Platform::Text::WideToUtf16(kernelKey))) {
        return Error::InvalidParameter;
    }
    return SendOrTrace(__FUNCTION__, RequestCode::SelfDefenseRemoveRegistryItem, *block,
                       L"SelfDefenseRemoveRegistryItem failed, status 0x%X\n");
}

// The block's Id field is shared by several requests: here it holds the process value, elsewhere a
// process id or a connection id.
std::uint32_t ControlDevice::SelfDefenseRemoveProcessItem(const Shared::Guid& id, std::uint64_t process)
{
    VARDENO_TRACE_T(L"SelfDefenseRemoveProcessItem: handle 0x%p\n", reinterpret_cast<void*>(process));
    if (!FindSession(id)) {
        VARDENO_TRACE_E("SelfDefenseRemoveProcessItem: Can't find session\n");
        return Error::FileNotFound;
    }
    Request::SessionAndId block;
    block.SessionId = SessionIdBytes(id);
    block.Id.Set(process);
    return SendOrTrace(__FUNCTION__, RequestCode::SelfDefenseRemoveProcessItem, block,
                       L"SelfDefenseRemoveProcessItem failed, status 0x%X\n");
}

// Not bound to a session: the block has no session id, and no lookup is made.
std::uint32_t ControlDevice::SetProcessTrustStatus(std::uint64_t processId, std::uint32_t trustStatus)
{
    VARDENO_TRACE_T(L"SetProcessTrustStatus: processId 0x%I64x, status %u\n", processId, trustStatus);
    Request::TrustStatus block;
    block.Id.Set(processId);
    block.Status.Set(trustStatus);
    return SendOrTrace(__FUNCTION__, RequestCode::SetProcessTrustStatus, block,
                       L"SetProcessTrustStatus failed, status 0x%X\n");
}

// Also independent of sessions. The path is sent as given, without a conversion like the one for
// registry keys.
std::uint32_t ControlDevice::SetImageFileTrustStatus(const char16_t* imagePath, std::uint32_t trustStatus)
{
    VARDENO_TRACE_T(L"SetImageFileTrustStatus: imageName %ws, status %u\n", Wide(imagePath), trustStatus);
    auto block = std::make_unique<Request::SetImageFileTrustStatus>();
    if (!block->ImagePath.SetText(imagePath)) {
        return Error::InvalidParameter;
    }
    block->Status.Set(trustStatus);
    return SendOrTrace(__FUNCTION__, RequestCode::SetImageFileTrustStatus, *block,
                       L"SetImageFileTrustStatus failed, status 0x%X\n");
}

// Fills the same block as SetProcessTrustStatus. The request code alone says whether Id is a
// process or a connection, so the codes must not be mixed up.
std::uint32_t ControlDevice::SetConnectionTrustStatus(std::uint64_t connectionId, std::uint32_t trustStatus)
{
    VARDENO_TRACE_T(L"SetConnectionTrustStatus: connectionId 0x%I64x, status %u\n", connectionId, trustStatus);
    Request::TrustStatus block;
    block.Id.Set(connectionId);
    block.Status.Set(trustStatus);
    return SendOrTrace(__FUNCTION__, RequestCode::SetConnectionTrustStatus, block,
                       L"SetConnectionTrustStatus failed, status 0x%X\n");
}

// The session is not looked up here, so an unknown id goes to the driver, whose status is
// returned.
std::uint32_t ControlDevice::RestoreFilesModifiedByProcess(const Shared::Guid& id, std::uint64_t processId)
{
    VARDENO_TRACE_T(L"RestoreFilesModifiedByProcess: processId 0x%I64x\n", processId);
    Request::SessionAndId block;
    block.SessionId = SessionIdBytes(id);
    block.Id.Set(processId);
    return SendOrTrace(__FUNCTION__, RequestCode::RestoreFilesModifiedByProcess, block,
                       L"RestoreFilesModifiedByProcess failed, status 0x%X\n");
}

// Sends the same block as RestoreFilesModifiedByProcess; the request code is the only difference
// between the two requests.
std::uint32_t ControlDevice::CleanupSnapshotsByProcess(const Shared::Guid& id, std::uint64_t processId)
{
    VARDENO_TRACE_T(L"CleanupSnapshotsByProcess: processId 0x%I64x\n", processId);
    Request::SessionAndId block;
    block.SessionId = SessionIdBytes(id);
    block.Id.Set(processId);
    return SendOrTrace(__FUNCTION__, RequestCode::CleanupSnapshotsByProcess, block,
                       L"CleanupSnapshotsByProcess failed, status 0x%X\n");
}

// The result is received straight into `count`, a buffer of 4 bytes. Callers should use it only
// when the status is Success.
std::uint32_t ControlDevice::GetNumberOfModifiedFilesByProcess(const Shared::Guid& id, std::uint64_t processId,
                                                               std::uint32_t& count)
{
    VARDENO_TRACE_T(L"GetNumberOfModifiedFilesByProcess: processId 0x%I64x\n", processId);
    Request::SessionAndId block;
    block.SessionId = SessionIdBytes(id);
    block.Id.Set(processId);
    return SendOrTrace(__FUNCTION__, RequestCode::GetNumberOfModifiedFilesByProcess, block,
                       L"GetNumberOfModifiedFilesByProcess failed, status 0x%X\n", sizeof(count), &count);
}

std::uint32_t ControlDevice::GetNumberOfModifiedFilesByConnection(const Shared::Guid& id, std::uint64_t connectionId,
                                                                  std::uint32_t& count)
{
    Request::SessionAndId block;
    block.SessionId = SessionIdBytes(id);
    block.Id.Set(connectionId);
    // Calls Send directly where its neighbours use SendOrTrace, because the outcome is traced both
    // ways: the status on failure, and the count, read only then, on success.
    const std::uint32_t status =
        Send(RequestCode::GetNumberOfModifiedFilesByConnection, block, sizeof(count), &count);
    if (status != Error::Success) {
        VARDENO_TRACE_E(L"GetNumberOfModifiedFilesByConnection() failed, status = 0x%X\n", status);
    } else {
        VARDENO_TRACE_V(L"GetNumberOfModifiedFilesByConnection(): connectionId(0x%I64x), numberOfModifiedFiles(%u)\n",
                        connectionId, count);
    }
    return status;
}

}  // namespace Morvane::Kernel::Vardeno::Dll
