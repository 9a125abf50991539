/*
 * Keeps two stores in step for each service: its configuration in a registry key, and its run-time
 * record and state folder. Every public operation on an installed service goes through LookupLive
 * first, which also carries out a deletion that had to wait for the service to stop; creation uses
 * the plain Lookup. Starting reads the configuration, splits the image path and hands the launch
 * to LaunchService, while controls go to the running service over its endpoint as one request and
 * one reply. The helpers return plain Win32 codes, and the public functions pass failures through
 * Fail so that the last error is set too.
 */
#include "platform/scm/ServiceManager.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryValues.h"
#include "platform/scm/ControlEndpoint.h"
#include "platform/scm/PreviousProcess.h"
#include "platform/scm/ServiceLauncher.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <system_error>

namespace Morvane::Platform::Scm {

namespace {

namespace Reg = Morvane::Platform::Registry;

constexpr std::wstring_view imagePathValue = L"ImagePath";
// Set to 1 by DeleteService while the service runs and read back by Lookup; a missing value counts
// as 0, not marked.
constexpr std::wstring_view deleteFlagValue = L"DeleteFlag";
constexpr std::wstring_view failureActionsValue = L"FailureActions";
constexpr std::uint32_t errorControlNormal = 1;

// Returns the code it stores, so a caller can fail in one statement. Success does not pass through
// here and leaves the last error as it was.
std::uint32_t Fail(std::uint32_t code)
{
    SetLastError(code);
    return code;
}

struct InstalledService {
    ServiceConfig config;
    bool markedForDelete = false;
};

// The installed service, or the Win32 error: 123 for a bad name, 1060 when not installed.
std::uint32_t Lookup(std::string_view name, InstalledService& service)
{
    // The name becomes part of a registry path just below, so it is checked before anything is
    // opened.
    if (!IsValidServiceName(name)) {
        return Error::InvalidName;
    }
    Reg::Key key;
    if (const auto status = Reg::OpenKey(Reg::LocalMachine(), ServiceKeyPath(name), Reg::Access::Read, key);
        status != Error::Success) {
        // A store that cannot be read is reported as it is, not as a missing service.
        return status == Error::FileNotFound ? Error::ServiceDoesNotExist : status;
    }
    // A key without an image path is what an interrupted CreateService leaves behind. It counts as
    // not installed, so the service can be created again over it.
    const auto imagePath = Reg::GetString(key, imagePathValue);
    if (!imagePath) {
        return Error::ServiceDoesNotExist;
    }
    service.config.imagePath = Text::WideToUtf8(*imagePath);
    // Only the image path is required. A missing start type reads as demand start and a missing
    // display name as empty.
    service.config.startType = Reg::GetDword(key, L"Start").value_or(StartType::Demand);
    service.config.displayName = Text::WideToUtf8(Reg::GetString(key, L"DisplayName").value_or(L""));
    service.markedForDelete = Reg::GetDword(key, deleteFlagValue).value_or(0) != 0;
    return Error::Success;
}

// Belongs to the latest StartService call on the same thread; other threads have their own copy
// and do not see it.
thread_local std::string lastStartProblem;

// Each state but STOPPED counts as running, the pending ones too. A process that reported STOPPED
// and has not ended yet counts as not running here, so it does not hold up a deletion.
bool IsRunning(std::string_view name)
{
    return CurrentServiceRecord(name).status.currentState != ServiceState::Stopped;
}

// Whether the service reported STOPPED but its process still runs: its program has not ended yet.
bool StillEndingAfterStop(const ServiceRecord& record)
{
    if (record.status.currentState != ServiceState::Stopped) {
        return false;
    }
    // When no previous process is found, the program counts as ended.
    const auto previous = PreviousProcess::Find(record);
    return previous && previous->Running();
}

std::uint32_t RemoveService(std::string_view name)
{
    // The key goes first, and if that fails the state folder stays with it. A key that is already
    // missing is no failure, so leftover state is still cleared.
    const std::uint32_t status = Reg::DeleteTree(Reg::LocalMachine(), ServiceKeyPath(name));
    if (status != Error::Success && status != Error::FileNotFound) {
        return status;
    }
    // An error here is dropped on purpose of the order above: without its key the service is no
    // longer installed, whatever remains in the folder.
    std::error_code error;
    std::filesystem::remove_all(ServiceStateFolder(name), error);
    return Error::Success;
}

// The service, with a deletion that waited for its stop carried out now.
std::uint32_t LookupLive(std::string_view name, InstalledService& service)
{
    if (const auto error = Lookup(name, service); error != Error::Success) {
        return error;
    }
    // Nothing removes a marked service at the moment it stops; the first call that comes through
    // here afterwards does. Even a query can therefore delete the key and the state folder, and
    // then reports 1060.
    if (service.markedForDelete && !IsRunning(name)) {
        RemoveService(name);
        return Error::ServiceDoesNotExist;
    }
    return Error::Success;
}

// The key of the installed service, for reading or writing; a service marked for deletion is
// not written (1072).
std::uint32_t OpenServiceKey(std::string_view name, std::uint32_t access, Reg::Key& key)
{
    InstalledService service;
    if (const auto error = LookupLive(name, service); error != Error::Success) {
        return error;
    }
    // A marked service can still be read while it runs, but a value written now would vanish with
    // the key.
    if (access != Reg::Access::Read && service.markedForDelete) {
        return Error::ServiceMarkedForDelete;
    }
    return Reg::OpenKey(Reg::LocalMachine(), ServiceKeyPath(name), access, key);
}

void SkipBlanks(std::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
}

// Takes the text up to the next blank and leaves that blank in place. If the text starts with a
// blank, the token is empty and nothing is consumed, so callers must run SkipBlanks first.
std::string TakeToken(std::string_view& text)
{
    const auto end = text.find_first_of(" \t");
    std::string token(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return token;
}

}  // namespace

std::wstring ServiceKeyPath(std::string_view name)
{
    return std::wstring(ServicesKeyPath) + L"\\" + Text::Utf8ToWide(name);
}

// Splits an image path into program and arguments. For example, "/a b/c" -x in its quotes has the
// closing quote at index 7: the program is the 6 characters /a b/c, 8 characters are removed, and
// the rest yields the argument -x. Without quotes the program ends at the first blank.
std::optional<ServiceCommandLine> ParseImagePath(std::string_view imagePath)
{
    std::string_view rest = imagePath;
    SkipBlanks(rest);
    std::string program;
    if (!rest.empty() && rest.front() == '"') {
        const auto close = rest.find('"', 1);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        program = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
    } else {
        program = TakeToken(rest);
    }
    ServiceCommandLine commandLine;
    // A path starting with a slash is used as it stands. Any other is mapped to a native path, and
    // one that cannot be mapped refuses the whole image path.
    if (!program.empty() && program.front() == '/') {
        commandLine.program = program;
    } else if (auto native = Fs::ToNativePath(Text::Utf8ToWide(program))) {
        commandLine.program = *native;
    } else {
        return std::nullopt;
    }
    // Blanks are skipped before each test for the end, so several blanks between arguments or
    // trailing ones produce no empty argument, and TakeToken always has something to consume.
    for (SkipBlanks(rest); !rest.empty(); SkipBlanks(rest)) {
        commandLine.arguments.push_back(TakeToken(rest));
    }
    return commandLine;
}

// The checks all come before the key is created, so a refused request writes nothing. A write that
// fails later leaves a key without an image path, which Lookup does not count as installed.
std::uint32_t CreateService(std::string_view name, const ServiceConfig& config)
{
    if (!IsValidServiceName(name)) {
        return Fail(Error::InvalidName);
    }
    // The image path is only checked for being present. It is stored as given and first parsed
    // when the service starts.
    if (config.imagePath.empty() || config.startType > StartType::Disabled) {
        return Fail(Error::InvalidParameter);
    }
    if (FoldServiceName(name).size() > MaxStateFolderNameBytes() ||
        ServiceEndpointPath(name).native().size() > MaxEndpointPathBytes()) {
        // The name is too long for its state folder, or the machine root for its control socket.
        return Fail(Error::FilenameExceedRange);
    }
    InstalledService existing;
    if (Lookup(name, existing) == Error::Success) {
        return Fail(existing.markedForDelete ? Error::ServiceMarkedForDelete : Error::ServiceExists);
    }
    Reg::Key key;
    if (const auto status = Reg::CreateKey(Reg::LocalMachine(), ServiceKeyPath(name), Reg::Access::Write, key);
        status != Error::Success) {
        return Fail(status);
    }
    const std::wstring displayName = Text::Utf8ToWide(config.displayName.empty() ? name : config.displayName);
    // Only the start type comes from the caller; the service type and error control are fixed, as
    // is the account name below.
    const std::pair<std::wstring_view, std::uint32_t> numbers[] = {
        {L"Type", ServiceTypeOwnProcess}, {L"Start", config.startType}, {L"ErrorControl", errorControlNormal}};
    for (const auto& [valueName, value] : numbers) {
        if (const auto status = Reg::SetValue(key, valueName, Reg::ValueType::Dword, Reg::DwordImage(value));
            status != Error::Success) {
            return Fail(status);
        }
    }
    const std::pair<std::wstring_view, std::wstring> texts[] = {
        {L"DisplayName", displayName}, {L"ObjectName", L"LocalSystem"}};
    for (const auto& [valueName, text] : texts) {
        if (const auto status = Reg::SetValue(key, valueName, Reg::ValueType::String, Reg::StringImage(text));
            status != Error::Success) {
            return Fail(status);
        }
    }
    // The image path goes last: it is what makes the key an installed service.
    const auto status = Reg::SetValue(key, imagePathValue, Reg::ValueType::ExpandString,
                                      Reg::StringImage(Text::Utf8ToWide(config.imagePath)));
    return status == Error::Success ? Error::Success : Fail(status);
}

// A stopped service is removed at once. A running one is only marked, which also returns success,
// and LookupLive removes it after it has stopped; until then a second deletion gets 1072.
std::uint32_t DeleteService(std::string_view name)
{
    InstalledService service;
    if (const auto error = LookupLive(name, service); error != Error::Success) {
        return Fail(error);
    }
    if (service.markedForDelete) {
        return Fail(Error::ServiceMarkedForDelete);
    }
    if (IsRunning(name)) {
        const auto status = Reg::PutDword(Reg::LocalMachine(), ServiceKeyPath(name), deleteFlagValue, 1);
        return status == Error::Success ? Error::Success : Fail(status);
    }
    const auto status = RemoveService(name);
    return status == Error::Success ? Error::Success : Fail(status);
}

std::uint32_t QueryServiceConfig(std::string_view name, ServiceConfig& config)
{
    InstalledService service;
    if (const auto error = LookupLive(name, service); error != Error::Success) {
        return Fail(error);
    }
    config = service.config;
    return Error::Success;
}

std::uint32_t QueryServiceRecord(std::string_view name, ServiceRecord& record)
{
    InstalledService service;
    if (const auto error = LookupLive(name, service); error != Error::Success) {
        return Fail(error);
    }
    record = CurrentServiceRecord(name);
    // Only the caller's copy is changed from here on; the stored record still says STOPPED, and
    // ControlService goes by that. The process id stays in the copy, as that process still exists.
    if (StillEndingAfterStop(record)) {
        // Its stop is done but its program has not ended: shown as still stopping.
        record.status.currentState = ServiceState::StopPending;
        record.status.controlsAccepted = 0;
    } else if (record.status.currentState == ServiceState::Stopped) {
        // A stopped service has no process, whichever process ran it last.
        record.processId = 0;
        // The system can give an old process id to an unrelated process, so neither half of the
        // old identity is handed out.
        record.processStartTime = 0;
    }
    return Error::Success;
}

std::string LastStartProblem()
{
    return lastStartProblem;
}

// A refusal before the launch leaves the caller's status untouched. Once LaunchService has run,
// status and problem are taken over even on failure: with 1056 they tell which earlier process
// still runs.
std::uint32_t StartService(std::string_view name, const std::vector<std::string>& arguments, ServiceStatus& status)
{
    // Cleared before any check, so an early refusal cannot leave the sentence of an earlier start
    // behind.
    lastStartProblem.clear();
    // The image path is run with this process's rights: it may come only from a store that no
    // other user could have written (Registry::LastStoreProblem() says what is wrong).
    if (Reg::CheckStoreTrusted(Reg::Root::LocalMachine) == Error::AccessDenied) {
        return Fail(Error::AccessDenied);
    }
    InstalledService service;
    if (const auto error = LookupLive(name, service); error != Error::Success) {
        return Fail(error);
    }
    if (service.markedForDelete) {
        return Fail(Error::ServiceMarkedForDelete);
    }
    if (service.config.startType == StartType::Disabled) {
        return Fail(Error::ServiceDisabled);
    }
    const auto commandLine = ParseImagePath(service.config.imagePath);
    // An image path that cannot be split or mapped is reported as 2, like a program that does not
    // exist.
    if (!commandLine) {
        return Fail(Error::FileNotFound);
    }
    // The time-outs keep their defaults of 30000 ms each, so this call can block while the
    // launcher waits.
    LaunchRequest request;
    request.serviceName = std::string(name);
    request.program = commandLine->program;
    request.programArguments = commandLine->arguments;
    request.serviceArguments = arguments;
    const auto result = LaunchService(request);
    status = result.status;
    lastStartProblem = result.problem;
    return result.error == Error::Success ? Error::Success : Fail(result.error);
}

std::uint32_t QueryServiceFailureActions(std::string_view name, FailureActions& actions)
{
    Reg::Key key;
    if (const auto error = OpenServiceKey(name, Reg::Access::Read, key); error != Error::Success) {
        return Fail(error);
    }
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    const auto status = Reg::QueryValue(key, failureActionsValue, type, data);
    // A service that never had failure actions set is the normal case: the caller gets the
    // defaults and success.
    if (status == Error::FileNotFound) {
        actions = FailureActions{};
        return Error::Success;
    }
    if (status != Error::Success) {
        return Fail(status);
    }
    // A value of another type, or binary data that does not decode, gives 13 and leaves the
    // caller's actions unchanged.
    const auto decoded = type == Reg::ValueType::Binary ? DecodeFailureActions(data) : std::nullopt;
    if (!decoded) {
        return Fail(Error::InvalidData);
    }
    actions = *decoded;
    return Error::Success;
}

std::uint32_t ChangeServiceFailureActions(std::string_view name, const FailureActions& actions)
{
    // One action of an unsupported type refuses the whole list. This comes before the service is
    // looked up, so a bad list gives 87 even for a service that is not installed.
    if (actions.actions.size() > MaxFailureActions ||
        std::any_of(actions.actions.begin(), actions.actions.end(), [](const FailureAction& action) {
            return action.type != FailureActionType::None && action.type != FailureActionType::Restart;
        })) {
        return Fail(Error::InvalidParameter);
    }
    Reg::Key key;
    if (const auto error = OpenServiceKey(name, Reg::Access::Write, key); error != Error::Success) {
        return Fail(error);
    }
    const auto status =
        Reg::SetValue(key, failureActionsValue, Reg::ValueType::Binary, EncodeFailureActions(actions));
    return status == Error::Success ? Error::Success : Fail(status);
}

std::uint32_t ControlService(std::string_view name, std::uint32_t control, ServiceStatus& status, int timeoutMs)
{
    InstalledService service;
    if (const auto error = LookupLive(name, service); error != Error::Success) {
        return Fail(error);
    }
    status = CurrentServiceRecord(name).status;
    if (status.currentState == ServiceState::Stopped) {
        // During a restart delay the record says STOPPED although the supervisor still waits. A
        // stop then means cancelling that restart and succeeds; without one waiting it gets 1062.
        // The control is tested first, so no other control can cancel a restart.
        if (control == Control::Stop && CancelPendingRestart(name)) {
            status = CurrentServiceRecord(name).status;
            return Error::Success;
        }
        return Fail(Error::ServiceNotActive);
    }
    std::uint32_t error = Error::Success;
    const auto connection = ConnectToControlEndpoint(ServiceEndpointPath(name), error);
    if (!connection.Valid()) {
        return Fail(error);
    }
    ControlMessage request;
    request.kind = MessageKind::ControlRequest;
    request.control = control;
    // A request that cannot be sent gives 1062, the same code as for a service that is stopped.
    if (!SendControlMessage(connection.Get(), request)) {
        return Fail(Error::ServiceNotActive);
    }
    const auto reply = ReceiveControlMessage(connection.Get(), timeoutMs);
    // No reply in time does not mean the control was ignored; the service may still act on it. The
    // status is therefore read again from the record instead of keeping the one from before the
    // request.
    if (!reply || reply->kind != MessageKind::ControlReply) {
        status = CurrentServiceRecord(name).status;
        return Fail(Error::ServiceRequestTimeout);
    }
    // The status is taken over before the result is looked at, so a caller whose control was
    // refused still learns the state the service replied with.
    status = reply->status;
    return reply->result == Error::Success ? Error::Success : Fail(reply->result);
}

}  // namespace Morvane::Platform::Scm
