/*
 * Turns control commands into requests on a DriverApiClient. Each command is bound to a constant
 * row that holds its texts and, where the request needs no data, a pointer to the client method;
 * the shared Execute opens the device, calls through that pointer and reports the status. Commands
 * that need an argument, a privilege, a folder or a returned value override Execute but still go
 * through Open and Report. Bad arguments leave as exceptions, while device and request failures
 * are printed and answered with CommandOutcome::Failed.
 */
#include "kernel/win/framework/usermode/command_line/DriverCommands.h"

#include "kernel/win/framework/usermode/command_line/CommandLineError.h"
#include "kernel/win/framework/usermode/diagnostics/LogFolder.h"
#include "kernel/win/framework/usermode/objects/ParseNumber.h"
#include "kernel/win/framework/usermode/security/TokenPrivileges.h"

#include <iostream>
#include <limits>

namespace Morvane::Kernel::UserMode::CommandLine {

namespace {

// The leading space is part of the printed synopsis. SynopsisName steps over it when an error
// names the argument, so a new argument text must also begin with one.
constexpr const wchar_t* kBuildNumberArgument = L" <driver build number>";
constexpr const wchar_t* kLevelsArgument = L" <number defining combination of trace levels>";

// Commands keep a reference to their row, which works because these constants live for the whole
// program. A row whose send is null needs a command that overrides Execute; the inherited one
// would call through the null member pointer.
constexpr DriverCommandRow kTakeApiControl{L"take-control", L"ask specified driver to take API control",
                                           L"Failed to take control: status 0x", kBuildNumberArgument,
                                           &DriverApiClient::TakeApiControl};
constexpr DriverCommandRow kReturnApiControl{L"return-control", L"ask specified driver to return API control",
                                             L"Failed to return control: status 0x", nullptr,
                                             &DriverApiClient::ReturnApiControl};
// The send pointer stays null because this request returns its number through an output parameter,
// which the pointer's empty parameter list cannot carry.
constexpr DriverCommandRow kGetBuildNumber{L"get-build-number", L"show driver build number",
                                           L"Failed to get version: status 0x", nullptr, nullptr};
constexpr DriverCommandRow kEnableTrace{L"enable-trace", L"switch on traces", L"Failed to enable trace: status 0x",
                                        nullptr, &DriverApiClient::EnableTrace};
constexpr DriverCommandRow kDisableTrace{L"disable-trace", L"switch off traces", L"Failed to disable trace: status 0x",
                                         nullptr, &DriverApiClient::DisableTrace};
constexpr DriverCommandRow kEnableTraceLevels{L"enable-trace-levels", L"enable specified trace levels for all drivers",
                                              L"Failed to enable trace levels: status 0x", kLevelsArgument, nullptr};
constexpr DriverCommandRow kDisableTraceLevels{L"disable-trace-levels",
                                               L"disable specified trace levels for all drivers",
                                               L"Failed to disable trace levels: status 0x", kLevelsArgument, nullptr};
constexpr DriverCommandRow kEnableTraceFile{L"enable-trace-file", L"switch on tracing into file",
                                            L"Failed to enable trace into file: status 0x", nullptr, nullptr};
constexpr DriverCommandRow kDisableTraceFile{L"disable-trace-file", L"switch off tracing into file",
                                             L"Failed to disable trace into file: status 0x", nullptr,
                                             &DriverApiClient::DisableTraceFile};
constexpr DriverCommandRow kEnableTraceDebugger{L"enable-trace-debugger", L"switch on tracing into debugger",
                                                L"Failed to enable trace into debugger: status 0x", nullptr,
                                                &DriverApiClient::EnableTraceDebugger};
constexpr DriverCommandRow kDisableTraceDebugger{L"disable-trace-debugger", L"switch off tracing into debugger",
                                                 L"Failed to disable trace into debugger: status 0x", nullptr,
                                                 &DriverApiClient::DisableTraceDebugger};
constexpr DriverCommandRow kEnableIoControlSeh{L"enable-iocontrol-seh", L"turn on SEH for user's requests",
                                               L"Failed: status 0x", nullptr, &DriverApiClient::EnableIoControlSeh};
constexpr DriverCommandRow kDisableIoControlSeh{L"disable-iocontrol-seh",
                                                L"turn off SEH for user's requests (allow to BSOD)", L"Failed: status 0x",
                                                nullptr, &DriverApiClient::DisableIoControlSeh};

void PrintStatus(const wchar_t* text, std::uint32_t status)
{
    // The stream's base persists between writes, so it is set back to decimal for later output
    // such as the build number. A status of 0xC0000022 prints as c0000022.
    std::wcout << text << std::hex << status << std::dec << L'\n';
}

// Positional argument 1 as a number (decimal, "0x..." or "...h"); NoParameterError with the
// synopsis name when it is missing, nothing when it is not a whole number.
std::optional<std::uint64_t> ReadNumberArgument(const Parameters& parameters, const wchar_t* synopsisName)
{
    // Token 0 is the keyword, so fewer than two tokens means the argument is missing.
    if (parameters.GetCount() < 2) {
        throw NoParameterError(synopsisName);
    }
    std::uint64_t value = 0;
    // Unparsable text does not throw here; the empty result lets the caller choose the name the
    // error shows.
    if (!ParseNumber(value, parameters.GetArgument(1), 10)) {
        return std::nullopt;
    }
    return value;
}

// The same as a 32-bit number: a text that is not one, or a number beyond 32 bits, is refused
// with InvalidParameterError naming `invalidName`, never cut to its low bits.
std::uint32_t ReadNumber32Argument(const Parameters& parameters, const wchar_t* synopsisName, const wchar_t* invalidName)
{
    const auto value = ReadNumberArgument(parameters, synopsisName);
    // Both cases raise the same error. 4294967295 still fits, while 4294967296 would turn into 0
    // in the cast below.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
        throw InvalidParameterError(invalidName);
    }
    return static_cast<std::uint32_t>(*value);
}

// The synopsis without its leading space, as errors name it.
const wchar_t* SynopsisName(const wchar_t* argument)
{
    // Points into the same literal, so nothing is copied or freed; the argument must be neither
    // null nor empty.
    return argument + 1;
}

}  // namespace

std::unique_ptr<DriverApiClient> DriverRequestCommand::Open(std::uint32_t buildNumber) const
{
    auto client = std::make_unique<DriverApiClient>(DriverName(), buildNumber, false);
    // The failure is printed here, so callers that get null just answer Failed and print nothing
    // more.
    if (const std::uint32_t status = client->Init(); status != 0) {
        PrintStatus(L"Failed to init DriverApiClient: status 0x", status);
        return nullptr;
    }
    return client;
}

CommandOutcome DriverRequestCommand::Report(std::uint32_t status) const
{
    // Zero alone counts as success; any other value is printed after the command's own failure
    // text.
    if (status != 0) {
        PrintStatus(row_.failureText, status);
        return CommandOutcome::Failed;
    }
    return CommandOutcome::Done;
}

CommandOutcome DriverRequestCommand::Execute(const Parameters&)
{
    const auto client = Open(0);
    // Calls the client method named by the row. The client is owned by this scope and so outlives
    // both the request and the report.
    return client ? Report(((*client).*row_.send)()) : CommandOutcome::Failed;
}

void DriverRequestCommand::PrintArguments(std::wostream& out) const
{
    // A command without an argument writes nothing, which HelpCommand recognises as an empty
    // synopsis and then ends the usage line itself.
    if (row_.argument != nullptr) {
        out << row_.argument << L'\n';
    }
}

TakeApiControlCommand::TakeApiControlCommand(std::wstring driverName)
    : DriverRequestCommand(std::move(driverName), kTakeApiControl)
{
}

CommandOutcome TakeApiControlCommand::Execute(const Parameters& parameters)
{
    // A token that is not a whole 32-bit number would address the device of another build.
    const wchar_t* name = SynopsisName(Row().argument);
    // The number is parsed before the device is opened, so a missing or bad one throws without
    // touching the driver. With 10061 the device of that build is opened, whereas the other
    // commands here pass 0.
    const auto client = Open(ReadNumber32Argument(parameters, name, name));
    return client ? Report(client->TakeApiControl()) : CommandOutcome::Failed;
}

ReturnApiControlCommand::ReturnApiControlCommand(std::wstring driverName)
    : DriverRequestCommand(std::move(driverName), kReturnApiControl)
{
}

GetBuildNumberCommand::GetBuildNumberCommand(std::wstring driverName)
    : DriverRequestCommand(std::move(driverName), kGetBuildNumber)
{
}

CommandOutcome GetBuildNumberCommand::Execute(const Parameters&)
{
    const auto client = Open(0);
    if (!client) {
        return CommandOutcome::Failed;
    }
    std::uint32_t buildNumber = 0;
    // A failed request leaves through Report, so the number is printed only after status 0.
    if (const std::uint32_t status = client->GetBuildNumber(buildNumber); status != 0) {
        return Report(status);
    }
    std::wcout << L"Build number " << buildNumber << L'\n';
    return CommandOutcome::Done;
}

EnableTraceCommand::EnableTraceCommand(std::wstring driverName) : DriverRequestCommand(std::move(driverName), kEnableTrace) {}

DisableTraceCommand::DisableTraceCommand(std::wstring driverName)
    : DriverRequestCommand(std::move(driverName), kDisableTrace)
{
}

CommandOutcome TraceLevelsCommand::Execute(const Parameters& parameters)
{
    // A mask beyond 32 bits would otherwise reach the driver cut to its low bits.
    const std::uint32_t mask = ReadNumber32Argument(parameters, SynopsisName(Row().argument), L"MaskLevel");
    // Comes after the mask and before the device: a bad mask is refused without touching the
    // token, and a missing privilege ends the command before any request is sent.
    if (!Security::TokenPrivileges().Enable(L"SeDebugPrivilege")) {
        throw NoPrivilegeError(L"Debug");
    }
    const auto client = Open(0);
    // SendLevels is the one step that differs between enabling and disabling; the derived class
    // supplies it.
    return client ? Report(SendLevels(*client, mask)) : CommandOutcome::Failed;
}

EnableTraceLevelsCommand::EnableTraceLevelsCommand(std::wstring driverName)
    : TraceLevelsCommand(std::move(driverName), kEnableTraceLevels)
{
}

std::uint32_t EnableTraceLevelsCommand::SendLevels(DriverApiClient& client, std::uint32_t mask) const
{
    return client.EnableTraceLevels(mask);
}

DisableTraceLevelsCommand::DisableTraceLevelsCommand(std::wstring driverName)
    : TraceLevelsCommand(std::move(driverName), kDisableTraceLevels)
{
}

std::uint32_t DisableTraceLevelsCommand::SendLevels(DriverApiClient& client, std::uint32_t mask) const
{
    return client.DisableTraceLevels(mask);
}

EnableTraceFileCommand::EnableTraceFileCommand(std::wstring driverName)
    : DriverRequestCommand(std::move(driverName), kEnableTraceFile)
{
}

CommandOutcome EnableTraceFileCommand::Execute(const Parameters&)
{
    const auto client = Open(0);
    if (!client) {
        return CommandOutcome::Failed;
    }
    // The device is opened first, so a driver that cannot be reached leaves no new folder behind.
    // The folder is then created before the request that hands its path to the driver.
    const std::wstring folder = Diagnostics::GetLogFolder(L"Driver");
    if (!Diagnostics::CreateDirectoryTree(folder)) {
        std::wcout << L"Failed to create log directory: " << folder << L'\n';
        return CommandOutcome::Failed;
    }
    return Report(client->EnableTraceFile(folder));
}

// This command and those below it add only their row; the inherited Execute opens the plain device
// and sends the row's request.
DisableTraceFileCommand::DisableTraceFileCommand(std::wstring driverName)
    : DriverRequestCommand(std::move(driverName), kDisableTraceFile)
{
}

EnableTraceDebuggerCommand::EnableTraceDebuggerCommand(std::wstring driverName)
    : DriverRequestCommand(std::move(driverName), kEnableTraceDebugger)
{
}

DisableTraceDebuggerCommand::DisableTraceDebuggerCommand(std::wstring driverName)
    : DriverRequestCommand(std::move(driverName), kDisableTraceDebugger)
{
}

EnableIoControlSehCommand::EnableIoControlSehCommand(std::wstring driverName)
    : DriverRequestCommand(std::move(driverName), kEnableIoControlSeh)
{
}

DisableIoControlSehCommand::DisableIoControlSehCommand(std::wstring driverName)
    : DriverRequestCommand(std::move(driverName), kDisableIoControlSeh)
{
}

}  // namespace Morvane::Kernel::UserMode::CommandLine
