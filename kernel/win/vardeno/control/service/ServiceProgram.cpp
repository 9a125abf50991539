/*
 * Runs the program from its arguments to its exit code. RunServiceProgram sets up the crash
 * handler, the delay-load hooks and the trace frame, then Run either performs a registration or
 * serves the COM class through RunService or RunLocalServer. Both ways of serving share the
 * Service module that Run owns, and with it the one session slot. The hooks must be installed
 * before the first driver API call, since that call may bind the library.
 */
#include "kernel/win/vardeno/control/service/ServiceProgram.h"

#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/framework/usermode/diagnostics/TraceFrame.h"
#include "kernel/win/vardeno/control/service/CrashDump.h"
#include "kernel/win/vardeno/control/service/DelayLoadedDriverApi.h"
#include "kernel/win/vardeno/control/service/DriverApiLoading.h"
#include "kernel/win/vardeno/control/service/Registration.h"
#include "kernel/win/vardeno/control/service/ServiceModule.h"
#include "kernel/win/vardeno/control/service/VardenoServiceObject.h"
#include "kernel/win/vardeno/control/service/contract/VardenoServiceContract.h"
#include "platform/com/ComServer.h"
#include "platform/fs/PathMapping.h"
#include "platform/scm/ServiceDispatcher.h"
#include "platform/text/TextConversion.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>

namespace Morvane::Kernel::Vardeno::Control {

namespace {

namespace Scm = Platform::Scm;
namespace Com = Platform::Com;

constexpr std::uint32_t kBuildNumber = 10061;

// Event-log entries go to the trace log, with the service name as their source.
void ReportEvent(const wchar_t* text)
{
    VARDENO_TRACE_T(L"Event log [%ws]: %ws\n", std::wstring(Contract::kServiceName), text);
}

std::wstring ModulePath()
{
    std::error_code error;
    // Reads the running binary's own link, so the result does not depend on how the program was
    // invoked. A failure gives an empty path instead of an exception, and a path with no Windows
    // form is returned as it is.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return Platform::Fs::ToWindowsPath(program).value_or(program.wstring());
}

// The service main: serves the class until the stop control arrives.
void RunService(Service& module)
{
    Com::LocalServer server({VardenoServiceClass(module)});
    std::uint32_t error = 0;
    // Declared before the registration because the handler captures it by reference. The handler
    // also refers to the server, and both stay alive until the service main returns.
    Scm::ServiceStatusHandle handle = 0;
    handle = Scm::RegisterServiceControlHandler(
        Platform::Text::WideToUtf8(Contract::kServiceName),
        [&](std::uint32_t control, std::uint32_t, const void*) -> std::uint32_t {
            // The handler reports the pending stop and then stops the server, which lets Wait
            // below return; the final Stopped report is left to the service main. Other controls
            // are answered with 0 and change nothing.
            if (control == Scm::Control::Stop) {
                Scm::ServiceStatus status;
                status.currentState = Scm::ServiceState::StopPending;
                Scm::ReportServiceStatus(handle, status);
                server.Stop();
            }
            return 0;
        },
        error);
    if (handle == 0) {
        ReportEvent(L"Handler not installed");
        return;
    }
    Scm::ServiceStatus status;
    status.currentState = Scm::ServiceState::StartPending;
    Scm::ReportServiceStatus(handle, status);
    if (const std::uint32_t started = server.Start(); started != 0) {
        status.currentState = Scm::ServiceState::Stopped;
        // The SCM gets the plain Win32 status here, while RunLocalServer turns the same kind of
        // status into an HRESULT for its exit code.
        status.win32ExitCode = started;
        Scm::ReportServiceStatus(handle, status);
        return;
    }
    status.currentState = Scm::ServiceState::Running;
    // Stop is accepted from the moment the server has started, so the handler has a running server
    // to stop.
    status.controlsAccepted = Scm::Accept::Stop;
    Scm::ReportServiceStatus(handle, status);
    ReportEvent(L"Service started/resumed");
    server.Wait();
    // After a stop control this is the second Stop on the same server, so Stop must bear being
    // repeated.
    server.Stop();
    // The driver session goes before the service reports that it has stopped.
    module.Close();
    ReportEvent(L"Service stopped");
    status.currentState = Scm::ServiceState::Stopped;
    status.controlsAccepted = 0;
    Scm::ReportServiceStatus(handle, status);
}

int RunLocalServer(Service& module)
{
    Com::LocalServer server({VardenoServiceClass(module)});
    if (const std::uint32_t started = server.Start(); started != 0) {
        return static_cast<int>(Com::HResultFromWin32(started));
    }
    // The module is not closed here; its destructor empties the slot when Run returns.
    server.RunUntilIdle(Com::kShutdownDelay, Com::kShutdownPause);
    return 0;
}

int Run(const std::vector<std::wstring>& arguments)
{
    // Declared before the module so that it is destroyed after it: the module's destructor may
    // delete a session, which still calls this API.
    DelayLoadedDriverApi driverApi;
    Service module(driverApi);
    std::wstring commandLine;
    // Starts at 1 to leave out the program name and puts one space between arguments: {program, a,
    // b} gives "a b".
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        commandLine += (i > 1 ? L" " : L"") + arguments[i];
    }
    const ServiceSwitch requested = ParseServiceSwitch(commandLine);
    if (requested != ServiceSwitch::None) {
        return static_cast<int>(RunRegistration(requested, ModulePath(), std::wcerr));
    }
    // The choice rests on what was registered, not on an argument: /Service sets LocalService and
    // /RegServer clears it.
    if (Contract::GetLocalService()) {
        const std::uint32_t result = Scm::RunServiceDispatcher(
            {Platform::Text::WideToUtf8(Contract::kServiceName), [&module](const std::vector<std::string>&) {
                 RunService(module);
             }});
        return static_cast<int>(Com::HResultFromWin32(result));
    }
    return RunLocalServer(module);
}

}  // namespace

int RunServiceProgram(const std::vector<std::wstring>& arguments)
{
    Platform::Crash::CrashHandlerRegistration crashFilter =
        Platform::Crash::CrashHandlerRegistration::Install(&WriteCrashDump);
    InstallDriverApiHooks();
    // Outlives the call to Run, so the traces written while the module and its session are
    // destroyed still fall inside the frame.
    UserMode::Diagnostics::TraceFrame traceFrame(L"VardenoService", kBuildNumber);
    return Run(arguments);
}

}  // namespace Morvane::Kernel::Vardeno::Control
