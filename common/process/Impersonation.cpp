/*
 * Opens the process, reads its owner and puts the calling thread under that owner, stopping at the
 * first step that fails. The result carries the error and a token whose release calls
 * EndImpersonation.
 */
#include "common/process/Impersonation.h"

#include "common/logging/Logger.h"
#include "platform/errors/Win32Error.h"
#include "platform/process/ProcessHandle.h"
#include "platform/process/ThreadImpersonation.h"

namespace Morvane::Dravik::Common::Windows {

Impersonation ImpersonateProcessUser(ProcessID<SystemWideTag> pid)
{
    Impersonation result;
    const auto process = Platform::ProcessHandle::Open(pid.Value());
    if (!process) {
        // The error is saved before the log line is written, since logging may itself change the
        // thread's last error.
        result.error = Platform::GetLastError();
        LOG_WARNING << "Fail to get current process pid " << pid;
        return result;
    }
    const auto owner = process->Owner();
    if (!owner) {
        result.error = Platform::GetLastError();
        LOG_WARNING << "Fail to open process handle for impersonation for process pid " << pid;
        return result;
    }
    const auto ticket = Platform::BeginThreadImpersonation(*owner);
    if (!ticket.applied) {
        result.error = Platform::GetLastError();
        LOG_WARNING << "Fail to impersonate user for process pid " << pid;
    }
    // Set even when the ticket was not applied, so that whatever id it carries is still released
    // with the result.
    result.token = UniqueHandle<ImpersonationToken>(ticket.id, &EndImpersonation);
    return result;
}

void EndImpersonation(ImpersonationToken token)
{
    if (token != 0) {
        Platform::EndThreadImpersonation(token);
    }
}

}  // namespace Morvane::Dravik::Common::Windows
