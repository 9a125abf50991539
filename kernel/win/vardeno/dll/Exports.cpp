// The 34 functions of libvardeno_driver_api.so. Each takes its own reference to the process-wide
// control device (21 when there is none, also while VardenoDone runs), checks the pointers it must read or write (87 for a
// null one) and hands its arguments to the device's operation of the same name. Nothing leaves
// a function as an exception: an allocation failure answers 8, anything else 1359.

#include "kernel/win/framework/usermode/objects/Guid.h"
#include "kernel/win/vardeno/dll/ControlDevice.h"
#include "kernel/win/vardeno/dll/Session.h"
#include "contracts/vardeno/VardenoDriverApi.h"
#include "platform/errors/Win32Error.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <new>
#include <sys/random.h>

namespace {

namespace Dll = Morvane::Kernel::Vardeno::Dll;
namespace Shared = Morvane::Kernel::Shared;
namespace Error = Morvane::Platform::Error;
using Dll::ControlDevice;

// IdOf copies field by field between the public record and the internal one, so the build stops
// here if one of them changes size without the other.
static_assert(sizeof(VardenoGuid) == sizeof(Shared::GuidValue));

// Reads through the pointer without a check. It is called inside the operations given to OnDevice,
// which run only after the null test has passed.
Shared::Guid IdOf(const VardenoGuid* id) noexcept
{
    Shared::GuidValue value;
    value.Data1 = id->Data1;
    value.Data2 = id->Data2;
    value.Data3 = id->Data3;
    std::copy(std::begin(id->Data4), std::end(id->Data4), value.Data4.begin());
    return Shared::Guid(value);
}

// A new random session id (version 4, RFC 4122 variant): 0 or the Win32 error of the failure.
std::uint32_t NewSessionId(VardenoGuid& id) noexcept
{
    std::uint8_t bytes[sizeof(VardenoGuid)];
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from done until the
    // buffer is full: if the first call gives 10 of 16 bytes, the next one asks for 6 at offset
    // 10.
    for (std::size_t done = 0; done < sizeof(bytes);) {
        const ssize_t got = ::getrandom(bytes + done, sizeof(bytes) - done, 0);
        if (got < 0) {
            // A signal that interrupts the call is no failure: done is unchanged, so the same
            // request is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            // The caller's id is still untouched here, because it is written only after the local
            // buffer has been filled completely.
            return Morvane::Platform::Win32ErrorFromErrno(errno);
        }
        done += static_cast<std::size_t>(got);
    }
    std::memcpy(&id, bytes, sizeof(id));
    // The top four bits of Data3 carry the version and the top two bits of Data4[0] the variant,
    // while the other bits stay random: 0xABCD becomes 0x4BCD, and 0xFF becomes 0xBF.
    id.Data3 = static_cast<std::uint16_t>((id.Data3 & 0x0FFF) | 0x4000);
    id.Data4[0] = static_cast<std::uint8_t>((id.Data4[0] & 0x3F) | 0x80);
    return Error::Success;
}

// Runs the operation on the current instance; every pointer given must be set.
template <class Operation, class... Pointers>
std::uint32_t OnDevice(Operation&& operation, const Pointers*... required) noexcept
{
    // GetInstance and the operation both sit inside the try, because the function is noexcept and
    // an exception leaving it would end the process.
    try {
        // This local reference keeps the device object alive until the operation has returned,
        // even if another thread runs VardenoDone in the meantime.
        const std::shared_ptr<ControlDevice> device = ControlDevice::GetInstance(0);
        if (!device) {
            return Error::NotReady;
        }
        // True as soon as one listed pointer is null. The test comes after the one for the device,
        // so a call with a null pointer and no device answers 21, not 87. A pointer that the
        // caller leaves out of the list is not looked at.
        if (((required == nullptr) || ...)) {
            return Error::InvalidParameter;
        }
        return operation(*device);
    } catch (const std::bad_alloc&) {
        return Error::NotEnoughMemory;
    } catch (...) {
        return Error::InternalError;
    }
}

}  // namespace

extern "C" {

// Passes the caller's version to GetInstance, where OnDevice passes 0. The returned reference
// serves only as a null test and is dropped at once, so the caller has no reference to give back.
uint32_t VardenoInit(uint32_t apiVersion)
{
    // OnDevice is not used here, so the function needs its own handlers to keep exceptions from
    // crossing the C interface.
    try {
        return ControlDevice::GetInstance(apiVersion) ? Error::Success : Error::NotReady;
    } catch (const std::bad_alloc&) {
        return Error::NotEnoughMemory;
    } catch (...) {
        return Error::InternalError;
    }
}

uint32_t VardenoDone(void)
{
    try {
        // From a session's own callback the stop would wait for that very callback.
        if (ControlDevice::IsInSessionCallback()) {
            return Dll::kStopFromOwnCallbackError;
        }
        // Reached only outside a session callback. The answer is 0 whenever this call returns
        // normally.
        ControlDevice::DestroyInstance();
        return Error::Success;
    } catch (const std::bad_alloc&) {
        return Error::NotEnoughMemory;
    } catch (...) {
        return Error::InternalError;
    }
}

// sessionId is purely an output: whatever the caller left in the record is overwritten with the
// new id.
uint32_t VardenoCreateSession(VardenoGuid* sessionId, const VardenoSessionParameters* parameters)
{
    return OnDevice(
        [&](ControlDevice& device) {
            // The id is stored in the caller's record before the device sees it, so it stays there
            // even when CreateSession fails. Only a status of 0 makes it the id of a session.
            if (const std::uint32_t status = NewSessionId(*sessionId); status != Error::Success) {
                return status;
            }
            return device.CreateSession(IdOf(sessionId), parameters);
        },
        sessionId, parameters);
}

// features points to a single byte, which is read only after the null test. It is required, so
// there is no default for a caller that passes null.
uint32_t VardenoStartSession(const VardenoGuid* sessionId, const uint8_t* features)
{
    return OnDevice([&](ControlDevice& device) { return device.StartSession(IdOf(sessionId), *features); },
                    sessionId, features);
}

uint32_t VardenoStopSession(const VardenoGuid* sessionId)
{
    return OnDevice([&](ControlDevice& device) { return device.StopSession(IdOf(sessionId)); }, sessionId);
}

uint32_t VardenoDeleteSession(const VardenoGuid* sessionId)
{
    return OnDevice([&](ControlDevice& device) { return device.DeleteSession(IdOf(sessionId)); }, sessionId);
}

uint32_t VardenoGetBasicSessionInformation(const VardenoGuid* sessionId, void* information)
{
    return OnDevice(
        [&](ControlDevice& device) {
            // The constant selects which kind of information is asked for. No buffer length goes
            // with the pointer, so the caller must supply room for the whole record of that kind.
            return device.GetSessionInformation(IdOf(sessionId), Dll::kBasicSessionInformation, information);
        },
        sessionId, static_cast<const char*>(information));
}

uint32_t VardenoSetFeaturesEnabled(const VardenoGuid* sessionId, const uint32_t* featureMask, uint8_t enable)
{
    // An enable value other than 0 counts as true, so 1 and 255 do the same. The mask is given by
    // pointer and must be set even when features are being disabled.
    return OnDevice(
        [&](ControlDevice& device) { return device.SetFeaturesEnabled(IdOf(sessionId), *featureMask, enable != 0); },
        sessionId, featureMask);
}

// The mode goes on as it comes: no range is checked at this level, and a refusal can only come
// from the device's status.
uint32_t VardenoSetStackTraceMode(const VardenoGuid* sessionId, uint32_t mode)
{
    return OnDevice([&](ControlDevice& device) { return device.SetStackTraceMode(IdOf(sessionId), mode); },
                    sessionId);
}

uint32_t VardenoAddFileMask(const VardenoGuid* sessionId, const char16_t* mask, const uint32_t* maskType,
                            const VardenoFileRange* range)
{
    // All four pointers are required. A null range answers 87 and does not stand for the whole
    // file, so a caller must pass a filled record each time.
    return OnDevice(
        [&](ControlDevice& device) { return device.AddFileMask(IdOf(sessionId), mask, *maskType, *range); },
        sessionId, mask, maskType, range);
}

uint32_t VardenoRemoveFileMask(const VardenoGuid* sessionId, const char16_t* mask, const uint32_t* maskType)
{
    return OnDevice([&](ControlDevice& device) { return device.RemoveFileMask(IdOf(sessionId), mask, *maskType); },
                    sessionId, mask, maskType);
}

// The short form below ends up here as well, so a change to the pointer list or to the arguments
// affects both functions.
uint32_t VardenoSelfDefenseAddFileItemEx(const VardenoGuid* sessionId, const char16_t* mask, uint32_t desiredAccess,
                                         uint32_t softwareCategory, uint32_t softwareId)
{
    return OnDevice(
        [&](ControlDevice& device) {
            return device.SelfDefenseAddFileItem(IdOf(sessionId), mask, desiredAccess, softwareCategory, softwareId);
        },
        sessionId, mask);
}

uint32_t VardenoSelfDefenseAddFileItem(const VardenoGuid* sessionId, const char16_t* mask, uint32_t desiredAccess)
{
    // Takes no device reference and tests nothing itself. Both happen once, in the extended call,
    // whose status is returned unchanged.
    return VardenoSelfDefenseAddFileItemEx(sessionId, mask, desiredAccess, VARDENO_DEFAULT_SOFTWARE_CATEGORY,
                                           VARDENO_DEFAULT_SOFTWARE_ID);
}

uint32_t VardenoSelfDefenseAddRegistryItemEx(const VardenoGuid* sessionId, const char16_t* keyMask,
                                             const char16_t* valueMask, uint32_t desiredAccess,
                                             uint32_t softwareCategory, uint32_t softwareId)
{
    // Both masks are required: a null valueMask answers 87, so it cannot be used to say that only
    // the key matters.
    return OnDevice(
        [&](ControlDevice& device) {
            return device.SelfDefenseAddRegistryItem(IdOf(sessionId), keyMask, valueMask, desiredAccess,
                                                     softwareCategory, softwareId);
        },
        sessionId, keyMask, valueMask);
}

uint32_t VardenoSelfDefenseAddRegistryItem(const VardenoGuid* sessionId, const char16_t* keyMask,
                                           const char16_t* valueMask, uint32_t desiredAccess)
{
    return VardenoSelfDefenseAddRegistryItemEx(sessionId, keyMask, valueMask, desiredAccess,
                                               VARDENO_DEFAULT_SOFTWARE_CATEGORY, VARDENO_DEFAULT_SOFTWARE_ID);
}

uint32_t VardenoSelfDefenseAddProcessItemEx(const VardenoGuid* sessionId, uint64_t process,
                                            uint32_t processDesiredAccess, uint32_t threadsDesiredAccess,
                                            uint32_t softwareCategory, uint32_t softwareId)
{
    // process is a 64-bit number and not a pointer to read, so only sessionId is tested and a
    // value of 0 is passed on to the device.
    return OnDevice(
        [&](ControlDevice& device) {
            return device.SelfDefenseAddProcessItem(IdOf(sessionId), process, processDesiredAccess,
                                                    threadsDesiredAccess, softwareCategory, softwareId);
        },
        sessionId);
}

uint32_t VardenoSelfDefenseAddProcessItem(const VardenoGuid* sessionId, uint64_t process,
                                          uint32_t processDesiredAccess, uint32_t threadsDesiredAccess)
{
    return VardenoSelfDefenseAddProcessItemEx(sessionId, process, processDesiredAccess, threadsDesiredAccess,
                                              VARDENO_DEFAULT_SOFTWARE_CATEGORY, VARDENO_DEFAULT_SOFTWARE_ID);
}

uint32_t VardenoSelfDefenseRemoveFileItem(const VardenoGuid* sessionId, const char16_t* mask)
{
    return OnDevice([&](ControlDevice& device) { return device.SelfDefenseRemoveFileItem(IdOf(sessionId), mask); },
                    sessionId, mask);
}

uint32_t VardenoSelfDefenseRemoveRegistryItem(const VardenoGuid* sessionId, const char16_t* keyMask)
{
    // Takes the key mask alone. The value mask given when an item was added has no place in this
    // call.
    return OnDevice(
        [&](ControlDevice& device) { return device.SelfDefenseRemoveRegistryItem(IdOf(sessionId), keyMask); },
        sessionId, keyMask);
}

uint32_t VardenoSelfDefenseRemoveProcessItem(const VardenoGuid* sessionId, uint64_t process)
{
    return OnDevice(
        [&](ControlDevice& device) { return device.SelfDefenseRemoveProcessItem(IdOf(sessionId), process); },
        sessionId);
}

uint32_t VardenoSetProcessTrustStatus(uint64_t processId, const uint32_t* trustStatus)
{
    // Trust calls name no session; the status is set on the device itself. The new status is read
    // through a pointer, so null answers 87 before the device is asked.
    return OnDevice([&](ControlDevice& device) { return device.SetProcessTrustStatus(processId, *trustStatus); },
                    trustStatus);
}

uint32_t VardenoSetImageFileTrustStatus(const char16_t* imagePath, const uint32_t* trustStatus)
{
    return OnDevice([&](ControlDevice& device) { return device.SetImageFileTrustStatus(imagePath, *trustStatus); },
                    imagePath, trustStatus);
}

uint32_t VardenoSetConnectionTrustStatus(uint64_t connectionId, const uint32_t* trustStatus)
{
    // The connection id is not tested here, so whether it is known shows only in the status that
    // the device returns.
    return OnDevice(
        [&](ControlDevice& device) { return device.SetConnectionTrustStatus(connectionId, *trustStatus); },
        trustStatus);
}

uint32_t VardenoGetProcessInformation(uint64_t processId, VardenoProcessInformation* information)
{
    // The operation takes the record itself and not a pointer, so the null test must come before
    // the dereference in the lambda.
    return OnDevice([&](ControlDevice& device) { return device.GetProcessInformation(processId, *information); },
                    information);
}

uint32_t VardenoGetNetworkConnectionInformation(uint64_t connectionId,
                                                VardenoNetworkConnectionInformation* information)
{
    return OnDevice(
        [&](ControlDevice& device) { return device.GetNetworkConnectionInformation(connectionId, *information); },
        information);
}

uint32_t VardenoGetNumberOfModifiedFilesByProcess(const VardenoGuid* sessionId, uint64_t processId, uint32_t* count)
{
    return OnDevice(
        [&](ControlDevice& device) {
            return device.GetNumberOfModifiedFilesByProcess(IdOf(sessionId), processId, *count);
        },
        sessionId, count);
}

// files is the one pointer that is not tested: a null buffer reaches the device together with
// *bufferSize, and the answer to it is decided there. range and bufferSize are dereferenced here
// and must be set, even when no buffer is given.
uint32_t VardenoGetModifiedFilesByProcess(const VardenoGuid* sessionId, uint64_t processId,
                                          const VardenoModifiedFilesRange* range, VardenoModifiedFiles* files,
                                          uint32_t* bufferSize)
{
    return OnDevice(
        [&](ControlDevice& device) {
            return device.GetModifiedFilesByProcess(IdOf(sessionId), processId, *range, files, *bufferSize);
        },
        sessionId, range, bufferSize);
}

uint32_t VardenoGetNumberOfModifiedFilesByConnection(const VardenoGuid* sessionId, uint64_t connectionId,
                                                     uint32_t* count)
{
    return OnDevice(
        [&](ControlDevice& device) {
            return device.GetNumberOfModifiedFilesByConnection(IdOf(sessionId), connectionId, *count);
        },
        sessionId, count);
}

// Keeps the same pointer rules as the call by process, so files is again passed on untested. Only
// the key differs, a connection id in place of a process id.
uint32_t VardenoGetModifiedFilesByConnection(const VardenoGuid* sessionId, uint64_t connectionId,
                                             const VardenoModifiedFilesRange* range, VardenoModifiedFiles* files,
                                             uint32_t* bufferSize)
{
    return OnDevice(
        [&](ControlDevice& device) {
            return device.GetModifiedFilesByConnection(IdOf(sessionId), connectionId, *range, files, *bufferSize);
        },
        sessionId, range, bufferSize);
}

uint32_t VardenoRestoreFilesModifiedByProcess(const VardenoGuid* sessionId, uint64_t processId)
{
    // Runs on the calling thread, and the device reference is held until the operation has
    // returned.
    return OnDevice(
        [&](ControlDevice& device) { return device.RestoreFilesModifiedByProcess(IdOf(sessionId), processId); },
        sessionId);
}

uint32_t VardenoCleanupSnapshotsByProcess(const VardenoGuid* sessionId, uint64_t processId)
{
    return OnDevice(
        [&](ControlDevice& device) { return device.CleanupSnapshotsByProcess(IdOf(sessionId), processId); },
        sessionId);
}

uint32_t VardenoSuspendProcessInjectedThreads(const VardenoGuid* sessionId, uint64_t processId)
{
    // Nothing is remembered here between a suspend and a later resume or terminate. Each call
    // passes the session and process ids again, and the device has to find the threads from them.
    return OnDevice(
        [&](ControlDevice& device) { return device.SuspendProcessInjectedThreads(IdOf(sessionId), processId); },
        sessionId);
}

uint32_t VardenoResumeProcessInjectedThreads(const VardenoGuid* sessionId, uint64_t processId)
{
    return OnDevice(
        [&](ControlDevice& device) { return device.ResumeProcessInjectedThreads(IdOf(sessionId), processId); },
        sessionId);
}

uint32_t VardenoTerminateProcessInjectedThreads(const VardenoGuid* sessionId, uint64_t processId)
{
    return OnDevice(
        [&](ControlDevice& device) { return device.TerminateProcessInjectedThreads(IdOf(sessionId), processId); },
        sessionId);
}

}  // extern "C"
