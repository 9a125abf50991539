/*
 * Turns numbered COM calls into operations on the module's current session and their outcomes into
 * HRESULTs. A call enters through Invoke, which finds the method by its slot, checks the argument
 * kinds and then dispatches. Creating, reading and deleting the session have their own handlers,
 * while the remaining slots share OnSession, which needs an existing session. The handlers unpack
 * arguments without checks of their own, so they rely on Invoke having run first.
 */
#include "kernel/win/vardeno/control/service/VardenoServiceObject.h"

#include "core/common/Error.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "platform/text/TextConversion.h"

#include <cstring>
#include <new>

namespace Morvane::Kernel::Vardeno::Control {

namespace {

namespace Com = Platform::Com;
using Contract::Slot;

constexpr std::uint32_t kNotImplemented = 0x80004001;

// A null BSTR and an empty one both become an empty string, so the session can't tell them apart.
std::wstring Text(const std::optional<std::u16string>& bstr)
{
    return bstr ? Platform::Text::Utf16ToWide(*bstr) : std::wstring();
}

// A session's Win32 status as an HRESULT: 0x80070000 with the status in the low 16 bits.
std::uint32_t SessionResult(std::uint32_t status)
{
    // Status 87 becomes 0x80070057 and 50 becomes 0x80070032. Zero has to be handled apart, since
    // 0x80070000 would still read as a failure.
    return status == 0 ? Com::HResult::Ok : (0x80070000u | (status & 0xFFFFu));
}

// The HRESULT of an error raised inside a call: the first attached Windows error, else E_FAIL.
std::uint32_t ErrorResult(const Common::Error& error)
{
    // In a record with this code, the size field holds the Windows error. A value that isn't a
    // failure HRESULT is passed over, so an error can't be answered as a success.
    for (const Common::ErrorRecord* record = error.Record(); record != nullptr; record = record->next) {
        if (record->code == Common::kErrorWindowsErrorRecord && Com::Failed(record->size)) {
            return record->size;
        }
    }
    return Com::HResult::Fail;
}

// Both texts are printf formats with different arguments: failure takes the object and the status,
// success takes the object alone. A new entry must keep to that, or the trace reads arguments that
// were not passed.
struct SessionMethod {
    Slot slot;
    const wchar_t* failure;
    const wchar_t* success;
};

// Holds one entry for each slot that OnSession serves. A slot without an entry would still run but
// leave no trace of its outcome.
constexpr SessionMethod kSessionMethods[] = {
    {Slot::Track, L"Interface[%p]: failed to add tracking mask to session, error 0x%x\n",
     L"Interface[%p]: added new tracking rule to session\n"},
    {Slot::Protect, L"Interface[%p]: failed to add protection rule to session, error 0x%x\n",
     L"Interface[%p]: added new protection rule to session\n"},
    {Slot::Trust, L"Interface[%p]: failed to add trust rule to session, error 0x%x\n",
     L"Interface[%p]: added new trust rule to session\n"},
    {Slot::StartSession, L"Interface[%p]: failed to start session, error 0x%x\n", L"Interface[%p]: session started\n"},
    {Slot::StopSession, L"Interface[%p]: failed to stop session, error 0x%x\n", L"Interface[%p]: session stopped\n"},
    {Slot::RestoreFiles, L"Interface[%p]: failed to restore files, error 0x%x\n", L"Interface[%p]: files restored\n"},
};

}  // namespace

CVardenoService::CVardenoService(Service& module) : module_(module)
{
    VARDENO_TRACE_T(L"Interface[%p]: created\n", this);
}

CVardenoService::~CVardenoService()
{
    VARDENO_TRACE_T(L"Interface[%p]: released\n", this);
}

// Refuses an unknown slot first and ill-formed arguments second, before any work is done. Being
// noexcept, it must turn each exception into a result here, because one that escaped would end the
// process.
std::uint32_t CVardenoService::Invoke(std::uint32_t slot, const std::vector<Com::Value>& arguments,
                                      std::vector<Com::Value>& outs) noexcept
{
    const Contract::MethodInfo* method = Contract::FindMethod(slot);
    if (method == nullptr) {
        return kNotImplemented;
    }
    // This check makes the later unpacking valid: the handlers index arguments and dereference the
    // optional records without testing them. It compares kinds and counts, not values.
    if (!Contract::ArgumentsMatch(*method, arguments)) {
        return Com::HResult::BadStub;
    }
    try {
        VARDENO_TRACE_T(L"Interface[%p]: %ws\n", this, method->name);
        switch (method->slot) {
        case Slot::CreateSession:
            return CreateSession(*Contract::SessionParametersFrom(arguments[0]));
        case Slot::GetSession:
            return GetSession(arguments[0], outs);
        case Slot::DeleteSession:
            return DeleteSession();
        // Takes the slots from Track to StopSession, and RestoreFiles.
        default:
            return OnSession(method->slot, arguments);
        }
    } catch (const std::bad_alloc&) {
        return Com::HResult::OutOfMemory;
    } catch (const Common::Error& error) {
        const std::uint32_t result = ErrorResult(error);
        VARDENO_TRACE_E(L"Interface[%p]: %ws failed with error 0x%x, 0x%08x\n", this, method->name, error.Code(), result);
        return result;
    } catch (...) {
        return Com::HResult::Unexpected;
    }
}

std::uint32_t CVardenoService::CreateSession(const Contract::SessionParameters& parameters)
{
    const std::uint32_t result = module_.CreateSessionInstance(
        Text(parameters.StorageVolume), Text(parameters.RecoveredFilesFolder),
        static_cast<std::uint64_t>(parameters.StorageSize), static_cast<std::uint32_t>(parameters.MaxFiles),
        static_cast<std::uint32_t>(parameters.MaxFileSize));
    if (Com::Failed(result)) {
        VARDENO_TRACE_E(L"Interface[%p]: failed to create session, error 0x%08x\n", this, result);
        return result;
    }
    VARDENO_TRACE_T(L"Interface[%p]: session created\n", this);
    return result;
}

std::uint32_t CVardenoService::GetSession(const Com::Value& session, std::vector<Com::Value>& outs)
{
    // ArgumentsMatch accepts a null for a GUID pointer, so it gets this far and is answered as an
    // invalid argument instead of a bad stub.
    if (session.kind == Com::Value::Kind::Null) {
        VARDENO_TRACE_E(L"Interface[%p]: GetSession: invalid parameter\n", this);
        return Com::HResult::InvalidArgument;
    }
    // Holding the shared pointer keeps the session alive until this method returns, even if
    // another thread deletes it from the module meanwhile.
    const std::shared_ptr<Session> current = module_.GetSessionInstance();
    if (!current) {
        VARDENO_TRACE_E(L"Interface[%p]: no sessions found\n", this);
        return Contract::Results::NoSession;
    }
    Com::ComGuid id;
    // Copies the id byte for byte, so VardenoGuid and ComGuid must agree in memory layout.
    std::memcpy(id.bytes.data(), &current->Id(), id.bytes.size());
    outs = {Com::Value::Guid(id)};
    VARDENO_TRACE_T(L"Interface[%p]: session id: %ws\n", this, current->IdText());
    return Com::HResult::Ok;
}

std::uint32_t CVardenoService::DeleteSession()
{
    // The caller gets NoSession for any failure; the module's own result goes to the trace alone.
    const std::uint32_t result = module_.DeleteSessionInstance();
    if (Com::Failed(result)) {
        VARDENO_TRACE_E(L"Interface[%p]: failed to delete session, error 0x%08x\n", this, result);
        return Contract::Results::NoSession;
    }
    VARDENO_TRACE_T(L"Interface[%p]: session deleted\n", this);
    return result;
}

std::uint32_t CVardenoService::OnSession(Slot slot, const std::vector<Com::Value>& arguments)
{
    // The session is fetched once and held for the whole call, so the operation finishes on the
    // same session even if the slot is emptied or refilled by another thread.
    const std::shared_ptr<Session> session = module_.GetSessionInstance();
    if (!session) {
        VARDENO_TRACE_E(L"Interface[%p]: No sessions found\n", this);
        return Contract::Results::NoSession;
    }
    std::uint32_t status = 0;
    switch (slot) {
    case Slot::Track:
        status = session->Track(Text(arguments[0].text), *Contract::RangeFrom(arguments[1]));
        break;
    case Slot::Protect:
        // Any Int32 passes the kind check and converts to the enumeration, so Protect can receive
        // a number that has no enumerator.
        status = session->Protect(Text(arguments[0].text), static_cast<Contract::ResourceType>(arguments[1].number));
        break;
    case Slot::Trust:
        status = session->Trust(Text(arguments[0].text));
        break;
    case Slot::StartSession:
        status = session->Start();
        break;
    case Slot::StopSession:
        status = session->Stop();
        break;
    // Only RestoreFiles is left here, because Invoke takes the other three slots and refuses
    // unknown ones. A method added to the contract needs its own case, or calling it would restore
    // files.
    default:
        status = session->Restore();
        break;
    }
    for (const SessionMethod& method : kSessionMethods) {
        if (method.slot == slot) {
            if (status != 0) {
                VARDENO_TRACE_E(method.failure, this, status);
            } else {
                VARDENO_TRACE_T(method.success, this);
            }
        }
    }
    return SessionResult(status);
}

Platform::Com::ServedClass VardenoServiceClass(Service& module)
{
    // The factory makes a new object at each call but captures the module by reference, so the
    // module must outlive both the served class and the objects made from it.
    return {Contract::kClassId, Contract::kInterfaceId, [&module] { return std::make_shared<CVardenoService>(module); }};
}

}  // namespace Morvane::Kernel::Vardeno::Control
