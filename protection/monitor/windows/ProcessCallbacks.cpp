// The process, thread, registry, stack-trace and restoration callbacks of the driver
// (DriverCallbacks.h), and the callback table.

#include "common/logging/Logger.h"
#include "common/windows/ErrorText.h"
#include "common/windows/PathMask.h"
#include "contracts/vardeno/StackTraceInfo.h"
#include "platform/process/DriverProcessId.h"
#include "platform/text/TextConversion.h"
#include "protection/monitor/windows/AccessMaskText.h"
#include "protection/monitor/windows/CallbackSupport.h"
#include "protection/monitor/windows/DriverCallbacks.h"

#include <iomanip>

namespace Morvane::Dravik::Tervalis::Protection::Windows {

namespace DriverCallbacks {

namespace {

using namespace CallbackSupport;

constexpr std::uint32_t Disallowed = 0;
constexpr std::uint32_t Allowed = 1;

// What a refused process open loses: PROCESS_TERMINATE, PROCESS_CREATE_THREAD,
// PROCESS_VM_OPERATION, PROCESS_VM_WRITE, PROCESS_CREATE_PROCESS, PROCESS_SET_INFORMATION and
// PROCESS_SUSPEND_RESUME.
constexpr std::uint32_t GuardedProcessRights = 0x1 | 0x2 | 0x8 | 0x20 | 0x80 | 0x200 | 0x800;
// What a refused thread open loses: THREAD_TERMINATE, THREAD_SUSPEND_RESUME, THREAD_SET_CONTEXT
// and THREAD_SET_INFORMATION.
constexpr std::uint32_t GuardedThreadRights = 0x1 | 0x2 | 0x10 | 0x20;
// The Performance subkeys of every service stay open to everybody.
const std::wstring PerformanceKeyMask = L"*\\ControlSet*\\Services\\*\\Performance*";

struct Hex {
    std::uint32_t value;
};
std::ostream& operator<<(std::ostream& stream, Hex hex)
{
    const auto flags = stream.flags();
    stream << "0x" << std::hex << std::nouppercase << hex.value;
    stream.flags(flags);
    return stream;
}

// A decision on a key (desiredAccess 0 for delete and rename) or, with a value name, on a value.
void RegistryDecision(const char* callback, const char* operation, const char16_t* keyPath,
                      const char16_t* secondText, bool isValue, std::uint64_t processId, std::uint32_t desiredAccess,
                      std::uint32_t* decision) noexcept
{
    if (decision == nullptr) {
        return;
    }
    // A value decision starts allowed; a key decision keeps the library's preset.
    if (isValue) {
        *decision = Allowed;
    }
    const std::uint32_t preset = *decision;
    WithProcess(
        callback, processId,
        [&](Monitor& monitor, const ProcessInfo& process) {
            const std::wstring key = Text(keyPath);
            const std::wstring second = Text(secondText);
            auto& registry = monitor.GetRegistryMonitor();
            bool allowed = true;
            std::string item;
            if (isValue) {
                item = "registry value '" + Escaped(key) + "\\" + Escaped(second) + "'";
                LOG_INFO << "[driver] Process " << Announced{process} << " is trying to " << operation << ' ' << item
                         << ' ';
                if (!IsServiceProcess(process) && registry.valueAccessHandler) {
                    allowed = registry.valueAccessHandler(key, second, process);
                }
            } else {
                item = "registry key '" + Escaped(key) + "'";
                LOG_INFO << "[driver] Process " << Announced{process} << " is trying to " << operation << ' ' << item
                         << ' ' << (secondText != nullptr ? "-> '" + Escaped(second) + "'" : std::string())
                         << [&] {
                                if (desiredAccess == 0) {
                                    return std::string();
                                }
                                return " with access mask = " + std::to_string(desiredAccess) + ' ' +
                                       KeyAccessMaskToString(desiredAccess);
                            }();
                if (!Common::Windows::PathMatchesMask(PerformanceKeyMask, key) && !IsServiceProcess(process) &&
                    registry.keyAccessHandler) {
                    allowed = registry.keyAccessHandler(key, process);
                }
            }
            if (!allowed) {
                LOG_WARNING << "Process " << process << " <" << HashText(process) << "> prevented from accessing "
                            << item;
                *decision = Disallowed;
                return;
            }
            LOG_INFO << "Process " << process << " granted access to " << item;
            *decision = Allowed;
        },
        [&] { *decision = preset; });
}

// A process known only by what the driver's start notice tells: its id and its parent's, and no
// image or hash. One the driver no longer knows (87) counts as ended and has no Windows id, so
// nothing signals a pid that may be another's by now; one the driver could not describe for
// another reason runs, and has the pid its id carries (its low 32 bits), as has its parent.
ProcessInfo ToldProcess(std::uint64_t processId, std::uint64_t parentProcessId, bool running)
{
    ProcessInfo process;
    process.internalId = InternalProcessId(processId);
    process.parentInternalId = InternalProcessId(parentProcessId);
    if (running) {
        process.systemWideId = SystemWideProcessId(Platform::PidOfProcessId(processId));
        process.parentSystemWideId = SystemWideProcessId(Platform::PidOfProcessId(parentProcessId));
    }
    process.running = running;
    return process;
}

}  // namespace

void OnProcessCreateDelete(std::uint64_t processId, std::uint64_t parentProcessId, std::uint32_t* state) noexcept
{
    WithMonitor("OnProcessCreateDelete", [&](Monitor& monitor) {
        const bool stopped = state != nullptr && *state != 0;
        const char* word = stopped ? "stopped" : "started";
        if (stopped) {
            // Its end is told: nothing more is asked of it.
            monitor.Undescribed().Forget(processId);
        }
        auto process = stopped ? monitor.ProcessInfoCollection().FindProcessInfo(InternalProcessId(processId), nullptr)
                               : FindProcess(monitor, processId);
        // The end of a process the service keeps as running is always taken in, whatever became of its file.
        const bool recordedEnd = stopped && process && process->running;
        std::uint32_t answer = 0;
        if (!process) {
            process = Monitor::LookupProcessInformation(monitor.Api(), processId, monitor.CommandLineParser(), &answer);
        }
        if (!process && stopped) {
            LOG_WARNING << "[driver] Ignoring process " << processId << ' ' << word
                        << " callback as process info could not be retrieved";
            return;
        }
        if (!process && Platform::NoSuchProcess(answer)) {
            // Mostly a process that has ended meanwhile (or ends as the driver tells of it): what
            // it did still comes, and is judged by the driver's ids for it; its image is not known,
            // nor its Windows id, so nothing signals it by a pid that may be another's by now.
            process = ToldProcess(processId, parentProcessId, false);
            LOG_WARNING << "[driver] Process " << processId << " (internal) has started (parent PID = "
                        << InternalProcessId(parentProcessId)
                        << "), but its process info could not be retrieved: its notices are judged from what the "
                        << "driver tells of it";
        } else if (!process) {
            // The driver knows the process but could not describe it (out of descriptors, say): it
            // runs, and is judged and acted on by its id as any other, while the driver is asked
            // about it again at its next notices.
            process = ToldProcess(processId, parentProcessId, true);
            monitor.Undescribed().Add(processId);
            LOG_WARNING << "[driver] Process " << processId << " (internal) has started (parent PID = "
                        << InternalProcessId(parentProcessId) << "), but its process info could not be retrieved ("
                        << Platform::Text::WideToUtf8(Common::Windows::GetWin32ErrorText(answer))
                        << "): it is kept as running, as PID " << process->systemWideId
                        << ", and its process info is asked again at its next notices";
        } else if (!process->imagePath.empty() && !recordedEnd &&
                   !monitor.SignatureVerifier().IsSignatureReadable(*process) &&
                   !Platform::ProcessMayRun(process->internalId.Value())) {
            // A process that runs is judged whatever became of its file: its image is read from
            // the process itself (a program may delete its own file as it runs). Only one that
            // has ended with its file gone is of no more concern.
            LOG_WARNING << "[driver] Ignoring process " << Announced{*process} << ' ' << word
                        << " callback as process executable no longer exists";
            return;
        }
        LOG_INFO << "[driver] Process " << LongRecord(*process) << " has " << word << " (parent PID = "
                 << InternalProcessId(stopped ? 0 : parentProcessId) << ")";
        if (stopped) {
            monitor.ProcessInfoCollection().MarkProcessStopped(process->internalId);
        } else {
            monitor.ProcessInfoCollection().AddProcess(*process);
        }
        if (auto& handler = monitor.GetProcessMonitor().processStateHandler) {
            handler(*process, stopped ? ProcessState::Stopped : ProcessState::Started);
        }
    });
}

void OnRemoteThreadCreate(std::uint64_t sourceProcessId, std::uint64_t targetProcessId, std::uint32_t threadId,
                          std::uint32_t) noexcept
{
    WithMonitor("OnRemoteThreadCreate", [&](Monitor& monitor) {
        LOG_INFO << "[driver] A remote thread " << threadId << " was created in process "
                 << InternalProcessId(targetProcessId) << " by process " << InternalProcessId(sourceProcessId);
        const auto source = FindProcess(monitor, sourceProcessId);
        const auto target = FindProcess(monitor, targetProcessId);
        // Recorded first, so that a handler that throws does not keep the cache from learning it.
        monitor.ProcessInfoCollection().MarkThreadInjection(InternalProcessId(sourceProcessId),
                                                            InternalProcessId(targetProcessId), threadId);
        auto& handler = monitor.GetProcessMonitor().remoteThreadHandler;
        if (source && target && handler) {
            handler(*source, *target);
        }
    });
}

void OnProcessAccess(std::uint64_t processId, std::uint32_t targetProcessId, std::uint32_t desiredAccess,
                     std::uint32_t* grantedAccess) noexcept
{
    if (grantedAccess == nullptr) {
        return;
    }
    *grantedAccess = desiredAccess;
    WithProcess(
        "OnProcessAccess", processId,
        [&](Monitor& monitor, const ProcessInfo& process) {
            const auto target = monitor.ProcessInfoCollection().GetProcessInfo(SystemWideProcessId(targetProcessId));
            LOG_INFO << "[driver] Process " << Announced{process} << " is trying to access " << MaybeProcess{target}
                     << " with access mask = " << Hex{desiredAccess} << ' ' << ProcessAccessMaskToString(desiredAccess);
            auto& handler = monitor.GetProcessMonitor().processAccessHandler;
            if (IsServiceProcess(process) || !handler || handler(target, process)) {
                LOG_INFO << "Process " << Announced{process} << " granted access to " << MaybeProcess{target};
                return;
            }
            LOG_WARNING << Refused{process} << "prevented from accessing " << MaybeProcess{target};
            *grantedAccess = Monitor::RemoveAccessBits(desiredAccess, GuardedProcessRights);
        },
        [&] { *grantedAccess = desiredAccess; });
}

void OnThreadAccess(std::uint64_t processId, std::uint32_t targetThreadId, std::uint32_t desiredAccess,
                    std::uint32_t* grantedAccess) noexcept
{
    if (grantedAccess == nullptr) {
        return;
    }
    *grantedAccess = desiredAccess;
    WithProcess(
        "OnThreadAccess", processId,
        [&](Monitor& monitor, const ProcessInfo& process) {
            LOG_INFO << "[driver] Process " << Announced{process} << " is trying to access thread ID = "
                     << targetThreadId << " with access mask = " << Hex{desiredAccess} << ' '
                     << ThreadAccessMaskToString(desiredAccess);
            auto& handler = monitor.GetProcessMonitor().threadAccessHandler;
            if (IsServiceProcess(process) || !handler || handler(process)) {
                LOG_INFO << "Process " << Announced{process} << " granted access to thread id: " << targetThreadId;
                return;
            }
            LOG_WARNING << Refused{process} << "prevented from accessing thread id: " << targetThreadId;
            *grantedAccess = Monitor::RemoveAccessBits(desiredAccess, GuardedThreadRights);
        },
        [&] { *grantedAccess = desiredAccess; });
}

void OnRegistryKeyCreate(const char16_t* keyPath, std::uint64_t processId, std::uint32_t desiredAccess,
                         std::uint32_t* decision) noexcept
{
    RegistryDecision("OnRegistryKeyCreate", "create", keyPath, nullptr, false, processId, desiredAccess, decision);
}

void OnRegistryKeyOpen(const char16_t* keyPath, std::uint64_t processId, std::uint32_t desiredAccess,
                       std::uint32_t* decision) noexcept
{
    RegistryDecision("OnRegistryKeyOpen", "open", keyPath, nullptr, false, processId, desiredAccess, decision);
}

void OnRegistryKeyDelete(const char16_t* keyPath, std::uint64_t processId, std::uint32_t* decision) noexcept
{
    RegistryDecision("OnRegistryKeyDelete", "delete", keyPath, nullptr, false, processId, 0, decision);
}

void OnRegistryKeyRename(const char16_t* keyPath, const char16_t* newName, std::uint64_t processId,
                         std::uint32_t* decision) noexcept
{
    // A rename without a new name still announces "-> ''".
    RegistryDecision("OnRegistryKeyRename", "rename", keyPath, newName != nullptr ? newName : u"", false, processId, 0,
                     decision);
}

void OnRegistryValueSet(const char16_t* keyPath, const char16_t* valueName, std::uint64_t processId, std::uint32_t,
                        const void*, std::uint32_t, std::uint32_t* decision) noexcept
{
    RegistryDecision("OnRegistryValueSet", "change", keyPath, valueName, true, processId, 0, decision);
}

void OnRegistryValueDelete(const char16_t* keyPath, const char16_t* valueName, std::uint64_t processId,
                           std::uint32_t* decision) noexcept
{
    RegistryDecision("OnRegistryValueDelete", "delete", keyPath, valueName, true, processId, 0, decision);
}

void OnStackTraceInfo(std::uint32_t processId, VardenoStackTraceInfo* record) noexcept
{
    if (record == nullptr) {
        return;
    }
    const std::uint16_t anomaly = record->Anomaly;
    WithMonitor(
        "OnStackTraceInfo",
        [&](Monitor& monitor) {
            // The library's record and the reviewer's view of it are one layout (42-byte head).
            auto& view = *reinterpret_cast<Kernel::Vardeno::Dll::Api::StackTraceInfo*>(record);
            const std::int32_t status = monitor.GetStackTraceHandler().AnalyzeStackTrace(processId, view);
            if (status != 0) {
                LOG_ERROR << "Failed to analyze stack trace (" << status << ")";
            }
        },
        [&] { record->Anomaly = anomaly; });
}

void OnFileRestore(const char16_t* affectedPath, const char16_t* restoredPath, std::uint64_t processId,
                   std::uint32_t status) noexcept
{
    WithProcess("OnFileRestore", processId, [&](Monitor& monitor, const ProcessInfo& process) {
        const std::wstring affected = Text(affectedPath);
        const std::wstring restored = Text(restoredPath);
        LOG_INFO << "[driver] Restoration of \"" << Escaped(affected) << "\" affected by process " << Announced{process}
                 << ": "
                 << (status == 0 ? std::string("success")
                                 : "failure (" +
                                       Platform::Text::WideToUtf8(Common::Windows::GetWin32ErrorText(status)) + ")")
                 << " to " << Escaped(restored);
        if (auto& handler = monitor.FileRestoration().restorationHandler) {
            handler(affected, restored, process, status == 0);
        }
    });
}

}  // namespace DriverCallbacks

void FillCallbackTable(VardenoSessionParameters& parameters) noexcept
{
    using namespace DriverCallbacks;
    parameters.onFileWrite = OnFileWrite;
    parameters.onProcessCreateDelete = OnProcessCreateDelete;
    parameters.onRemoteThreadCreate = OnRemoteThreadCreate;
    parameters.onStackTraceInfo = OnStackTraceInfo;
    parameters.onFileOverwrite = OnFileOverwrite;
    parameters.onFileDelete = OnFileDelete;
    parameters.onFileRead = nullptr;
    parameters.onFileRename = OnFileRename;
    parameters.onMappedFileChange = OnMappedFileChange;
    parameters.onFileTruncate = OnFileTruncate;
    parameters.onFileReplace = OnFileReplace;
    parameters.onFileCreate = OnFileCreate;
    parameters.onConnectionFileWrite = OnConnectionFileWrite;
    parameters.onConnectionFileRead = nullptr;
    parameters.onConnectionFileOverwrite = OnConnectionFileOverwrite;
    parameters.onConnectionFileDelete = nullptr;
    parameters.onConnectionFileRename = OnConnectionFileRename;
    parameters.onConnectionFileTruncate = OnConnectionFileTruncate;
    parameters.onConnectionFileReplace = OnConnectionFileReplace;
    parameters.onConnectionFileCreate = nullptr;
    parameters.onFileAccess = OnFileAccess;
    parameters.onRegistryKeyCreate = OnRegistryKeyCreate;
    parameters.onRegistryKeyOpen = OnRegistryKeyOpen;
    parameters.onRegistryKeyDelete = OnRegistryKeyDelete;
    parameters.onRegistryKeyRename = OnRegistryKeyRename;
    parameters.onRegistryKeySetValue = OnRegistryValueSet;
    parameters.onRegistryKeyDeleteValue = OnRegistryValueDelete;
    parameters.onProcessAccess = OnProcessAccess;
    parameters.onThreadAccess = OnThreadAccess;
    parameters.onFileRestore = OnFileRestore;
    parameters.onPhysicalDiskAccess = OnPhysicalDiskWrite;
    parameters.onPhysicalDiskScsiAccess = OnPhysicalDiskScsiWrite;
    parameters.onDirectVolumeWrite = OnDirectVolumeWrite;
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows
