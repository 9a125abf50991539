/*
 * Runs one service command: it reads the operation and the service name, calls the service manager
 * and prints the answer in the manner of the Windows tool. RunSc picks the operation; the parsing
 * functions return an empty optional for text they cannot read, which leads to the usage text. An
 * error code from the manager goes through Failed, which prints it with whatever explanation is at
 * hand. Both of these ends take their result from ExitStatus, so a failure is nonzero and success
 * is 0.
 */
#include "platform/tools/sc/ScCommand.h"

#include "platform/errors/Win32Error.h"
#include "platform/registry/Registry.h"
#include "platform/scm/ServiceManager.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <ostream>

namespace Morvane::Platform::Tools {

namespace {

using namespace Morvane::Platform::Scm;

constexpr const char* usage =
    "Usage:\n"
    "  sc create NAME binPath= PATH [start= demand|auto|disabled] [DisplayName= TEXT]\n"
    "  sc start NAME [ARGUMENTS...]\n"
    "  sc stop|pause|continue|interrogate NAME\n"
    "  sc control NAME paramchange|netbindadd|netbindremove|netbindenable|netbinddisable|128-255\n"
    "  sc query|queryex NAME\n"
    "  sc qc NAME\n"
    "  sc failure NAME reset= SECONDS|INFINITE actions= restart|none|\"\"/MILLISECONDS[/...]\n"
    "  sc qfailure NAME\n"
    "  sc delete NAME\n";

// Used wherever commands, option names and keywords are compared without regard to case; service
// names are passed on as typed. The lambda takes an unsigned char because tolower is undefined for
// negative values, which a plain char beyond ASCII can have.
std::string Lower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

// A process's exit status keeps only the low eight bits, so a code that is a multiple of 256 would
// look like success and gives 1 instead. 1060 gives 36, and 1280 gives 1.
int ExitStatus(std::uint32_t code)
{
    const int low = static_cast<int>(code & 0xFF);
    return low != 0 ? low : 1;
}

// detail: a sentence of the call's own on what went wrong, after the error's text.
int Failed(std::ostream& err, std::string_view call, std::uint32_t code, std::string_view name = {},
           std::string_view detail = {})
{
    // This code has two explanations, told apart by the length of the name: it is too long for a
    // state folder, or else the path of the control socket would be. Both need the name, which the
    // callers for create and start pass on.
    if (code == Error::FilenameExceedRange && !name.empty()) {
        err << "[SC] " << call << " FAILED " << code << ":\n\n" << Text::WideToUtf8(Win32ErrorText(code)) << "\n";
        if (name.size() > MaxStateFolderNameBytes()) {
            err << "The service name is " << name.size() << " characters long; a service's state folder in "
                << ServiceStateFolder(name).parent_path().string() << " takes a name of at most "
                << MaxStateFolderNameBytes() << " characters.\n\n";
        } else {
            err << "The control socket " << ServiceEndpointPath(name).string() << " would be longer than the "
                << MaxEndpointPathBytes() << " bytes that a socket path can hold.\n\n";
        }
        return ExitStatus(code);
    }
    err << "[SC] " << call << " FAILED " << code << ":\n\n" << Text::WideToUtf8(Win32ErrorText(code)) << "\n";
    if (!detail.empty()) {
        err << detail << "\n";
    }
    if (const std::string problem = Registry::LastStoreProblem(); !problem.empty()) {
        err << problem << "\n";  // the file of the registry store behind the failure
    }
    // A remembered folder problem explains a denied access and nothing else, so it is left out
    // beside any other code.
    if (const std::string problem = LastFolderProblem(); code == Error::AccessDenied && !problem.empty()) {
        err << "The service manager's folder " << problem << ".\n";
    }
    err << "\n";
    return ExitStatus(code);
}

// Wrong syntax exits as an InvalidParameter error would, so a script sees a nonzero status here
// too.
int Usage(std::ostream& err)
{
    err << usage;
    return ExitStatus(Error::InvalidParameter);
}

// Each of the three bits gives a word whether it is set or not, so the text has three parts in a
// fixed order. With Stop alone it is (STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN).
std::string AcceptedControlsText(std::uint32_t accepted)
{
    std::string text = "(";
    text += (accepted & Accept::Stop) != 0 ? "STOPPABLE" : "NOT_STOPPABLE";
    text += (accepted & Accept::PauseContinue) != 0 ? ", PAUSABLE" : ", NOT_PAUSABLE";
    text += (accepted & Accept::Shutdown) != 0 ? ", ACCEPTS_SHUTDOWN" : ", IGNORES_SHUTDOWN";
    return text + ")";
}

// A 32-bit value has at most eight hexadecimal digits, so to_chars cannot run out of room and its
// error needs no test. It writes lower-case letters, hence the second pass: 1066 gives 0x42A.
std::string Hex(std::uint32_t value)
{
    char buffer[16];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
    std::string digits(buffer, end);
    std::transform(digits.begin(), digits.end(), digits.begin(), [](unsigned char c) { return std::toupper(c); });
    return "0x" + digits;
}

// An empty processId means that the caller has no process to name, and the PID line is left out.
void PrintStatus(std::ostream& out, std::string_view name, const ServiceStatus& status, std::optional<pid_t> processId)
{
    out << "\nSERVICE_NAME: " << name << "\n";
    // The type is shown in hexadecimal without the 0x that Hex puts in front, so 16 appears as 10.
    out << "        TYPE : " << Hex(status.serviceType).substr(2) << " "
        << (status.serviceType == ServiceTypeOwnProcess ? "WIN32_OWN_PROCESS" : "UNKNOWN") << "\n";
    out << "        STATE : " << static_cast<std::uint32_t>(status.currentState) << " "
        << ServiceStateName(status.currentState) << "\n";
    out << "                " << AcceptedControlsText(status.controlsAccepted) << "\n";
    out << "        WIN32_EXIT_CODE : " << status.win32ExitCode << " (" << Hex(status.win32ExitCode) << ")\n";
    out << "        SERVICE_EXIT_CODE : " << status.serviceSpecificExitCode << " ("
        << Hex(status.serviceSpecificExitCode) << ")\n";
    out << "        CHECKPOINT : " << Hex(status.checkPoint) << "\n";
    out << "        WAIT_HINT : " << Hex(status.waitHint) << "\n";
    if (processId) {
        out << "        PID : " << *processId << "\n";
    }
}

// An unknown word gives nothing, and Create then prints the usage instead of falling back to a
// default.
std::optional<std::uint32_t> ParseStartType(std::string_view text)
{
    const std::string lower = Lower(text);
    if (lower == "demand") {
        return StartType::Demand;
    }
    if (lower == "auto") {
        return StartType::Auto;
    }
    if (lower == "disabled") {
        return StartType::Disabled;
    }
    return std::nullopt;
}

// Options of the form "name= value" (the Windows form) or "name=value"; names in any case.
std::optional<std::map<std::string, std::string>> ParseOptions(const std::vector<std::string>& arguments,
                                                               std::size_t first)
{
    std::map<std::string, std::string> options;
    for (std::size_t i = first; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        // The first equals sign splits, so a value may hold more of them, as in binPath=/opt/app
        // --mode=x. An argument without one, or with nothing before it, refuses the whole list.
        const auto equals = argument.find('=');
        if (equals == std::string::npos || equals == 0) {
            return std::nullopt;
        }
        std::string value = argument.substr(equals + 1);
        // With nothing after the sign the next argument is the value, whatever it holds: start=
        // auto is two arguments, start=auto is one. An empty value therefore has to be an empty
        // argument of its own, as in DisplayName= "".
        if (value.empty()) {
            if (i + 1 >= arguments.size()) {
                return std::nullopt;
            }
            value = arguments[++i];
        }
        // A repeated option replaces the earlier one. The lower-case name is the one that Create
        // and ChangeFailureActions look up.
        options[Lower(argument.substr(0, equals))] = value;
    }
    return options;
}

// Goes through all options before the service is created, so an unknown option or start type
// changes nothing. Only binPath= is required; a field without an option keeps what ServiceConfig
// starts with.
int Create(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    const auto options = ParseOptions(arguments, 2);
    if (!options || !options->contains("binpath")) {
        return Usage(err);
    }
    ServiceConfig config;
    for (const auto& [name, value] : *options) {
        if (name == "binpath") {
            config.imagePath = value;
        } else if (name == "displayname") {
            config.displayName = value;
        } else if (name == "start") {
            const auto startType = ParseStartType(value);
            if (!startType) {
                return Usage(err);
            }
            config.startType = *startType;
        } else {
            return Usage(err);
        }
    }
    if (const auto error = CreateService(arguments[1], config); error != Error::Success) {
        return Failed(err, "CreateService", error, arguments[1]);
    }
    out << "[SC] CreateService SUCCESS\n";
    return 0;
}

// Takes one of the names in the table or a decimal number in the user-defined range. A number
// outside that range is refused, so stop and pause cannot be sent by number here.
std::optional<std::uint32_t> ParseControl(std::string_view text)
{
    static const std::map<std::string, std::uint32_t> names = {
        {"paramchange", Control::ParamChange},     {"netbindadd", Control::NetBindAdd},
        {"netbindremove", Control::NetBindRemove}, {"netbindenable", Control::NetBindEnable},
        {"netbinddisable", Control::NetBindDisable},
    };
    if (const auto found = names.find(Lower(text)); found != names.end()) {
        return found->second;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use without calling that an error, so the
    // end is compared too: 130x reads as 130 and is refused for its x. Empty text is refused
    // through the error.
    if (error != std::errc() || end != text.data() + text.size() || value < Control::FirstUserDefined ||
        value > Control::LastUserDefined) {
        return std::nullopt;
    }
    return value;
}

// Shared by control and the operations that stand for a single control code. It prints the status
// that ControlService filled in and looks up no process, so there is no PID line.
int SendControl(const std::string& name, std::uint32_t control, std::ostream& out, std::ostream& err)
{
    ServiceStatus status;
    if (const auto error = ControlService(name, control, status); error != Error::Success) {
        return Failed(err, "ControlService", error);
    }
    PrintStatus(out, name, status, std::nullopt);
    return 0;
}

// Whether the manager restarts a service stopped by a failure, and why.
void PrintRestart(std::ostream& out, const ServiceRecord& record)
{
    // A service that is not stopped, or whose record holds no failure, gets no RESTART line.
    if (record.status.currentState != ServiceState::Stopped || !record.failure) {
        return;
    }
    const auto& failure = *record.failure;
    const std::string cause = "failure " + std::to_string(failure.number) + " (" + ProcessEndText(record.end) +
                              (failure.whileStarting ? ", before it reported its start)" : ")");
    out << "        RESTART : ";
    // The order of these tests carries the meaning. A pending restart is taken first, so the
    // second test finds a restart action with no restart planned, shown as cancelled. What remains
    // is an action that does not restart.
    if (record.restart) {
        out << "PENDING -- " << cause << ", restarted after " << failure.action.delayMs << " milliseconds\n";
    } else if (failure.action.type == FailureActionType::Restart) {
        out << "CANCELLED -- " << cause << "\n";
    } else {
        out << "NONE -- " << cause << ": its failure actions restart it no more\n";
    }
}

// Serves query and queryex alike, so both show the PID when the record has one.
int Query(const std::string& name, std::ostream& out, std::ostream& err)
{
    ServiceRecord record;
    if (const auto error = QueryServiceRecord(name, record); error != Error::Success) {
        return Failed(err, "EnumQueryServicesStatus:OpenService", error);
    }
    PrintStatus(out, name, record.status, record.processId);
    PrintRestart(out, record);
    return 0;
}

int QueryConfig(const std::string& name, std::ostream& out, std::ostream& err)
{
    ServiceConfig config;
    if (const auto error = QueryServiceConfig(name, config); error != Error::Success) {
        return Failed(err, "OpenService", error);
    }
    // A start type that is neither auto nor disabled is shown as DEMAND_START; the number printed
    // beside it is the one in the configuration.
    const char* startName = config.startType == StartType::Auto       ? "AUTO_START"
                            : config.startType == StartType::Disabled ? "DISABLED"
                                                                      : "DEMAND_START";
    out << "[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: " << name << "\n"
        << "        TYPE : 10 WIN32_OWN_PROCESS\n"
        << "        START_TYPE : " << config.startType << " " << startName << "\n"
        << "        BINARY_PATH_NAME : " << config.imagePath << "\n"
        << "        DISPLAY_NAME : " << config.displayName << "\n";
    return 0;
}

// "restart/1000/restart/5000/none/0": pairs of an action ("restart", or none: "none", "" or a
// quoted empty text) and its delay in milliseconds; an empty list clears the actions.
std::optional<std::vector<FailureAction>> ParseFailureActions(std::string_view text)
{
    std::vector<FailureAction> actions;
    // An empty list is a valid result, unlike nullopt, which makes the caller print the usage.
    if (text.empty() || text == "\"\"") {
        return actions;
    }
    std::vector<std::string> parts;
    // The text after the last slash is kept even when it is empty, so restart/1000/ gives three
    // parts and fails the pair test below.
    for (std::size_t start = 0;;) {
        const auto slash = text.find('/', start);
        parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    // An odd count would leave an action without its delay, and parts[i + 1] below relies on this
    // test. The limit counts pairs, not parts.
    if (parts.size() % 2 != 0 || parts.size() / 2 > MaxFailureActions) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < parts.size(); i += 2) {
        const std::string type = Lower(parts[i]);
        // For none the type stays as FailureAction sets it; only restart changes it.
        FailureAction action;
        if (type == "restart") {
            action.type = FailureActionType::Restart;
        } else if (type != "none" && !type.empty() && type != "\"\"") {
            return std::nullopt;  // run and reboot are not done on this machine
        }
        const auto& delay = parts[i + 1];
        // A delay such as 1000ms is refused because text is left after the number, and one too
        // large for delayMs through the error.
        const auto [end, error] = std::from_chars(delay.data(), delay.data() + delay.size(), action.delayMs);
        if (delay.empty() || error != std::errc() || end != delay.data() + delay.size()) {
            return std::nullopt;
        }
        actions.push_back(action);
    }
    return actions;
}

// Whole seconds, or the word infinite in any case. Empty, negative, partly numeric or oversized
// text gives nothing.
std::optional<std::uint32_t> ParseResetPeriod(std::string_view text)
{
    if (Lower(text) == "infinite") {
        return InfiniteResetPeriod;
    }
    std::uint32_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return seconds;
}

// Both texts are parsed before the manager is called, so a mistake in either leaves the service's
// failure actions as they were.
int ChangeFailureActions(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    const auto options = ParseOptions(arguments, 2);
    // Two entries with both names present leave no room for a third, so an unknown option is
    // refused without a test of its own.
    if (!options || options->size() != 2 || !options->contains("reset") || !options->contains("actions")) {
        return Usage(err);
    }
    const auto reset = ParseResetPeriod(options->at("reset"));
    const auto actions = ParseFailureActions(options->at("actions"));
    if (!reset || !actions) {
        return Usage(err);
    }
    if (const auto error = ChangeServiceFailureActions(arguments[1], {*reset, *actions}); error != Error::Success) {
        return Failed(err, "ChangeServiceConfig2", error);
    }
    out << "[SC] ChangeServiceConfig2 SUCCESS\n";
    return 0;
}

int QueryFailureActions(const std::string& name, std::ostream& out, std::ostream& err)
{
    FailureActions actions;
    if (const auto error = QueryServiceFailureActions(name, actions); error != Error::Success) {
        return Failed(err, "QueryServiceConfig2", error);
    }
    out << "[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: " << name << "\n"
        << "        RESET_PERIOD (in seconds)    : " << actions.resetPeriodSeconds << "\n"
        << "        REBOOT_MESSAGE               : \n"
        << "        COMMAND_LINE                 : \n";
    // The label stands before the first action; later lines get blanks of the same width, so that
    // the actions line up. Without actions the line does not appear.
    const char* lead = "        FAILURE_ACTIONS              : ";
    for (const auto& action : actions.actions) {
        out << lead << (action.type == FailureActionType::Restart ? "RESTART" : "NONE") << " -- Delay = "
            << action.delayMs << " milliseconds.\n";
        lead = "                                       ";
    }
    return 0;
}

}  // namespace

// Picks the operation from the first argument and takes the second as the service name. A command
// that matches no operation, or has the wrong number of arguments for its own, runs down to the
// usage text at the end.
int RunSc(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err)
{
    ForgetFolderProblem();  // only a folder this command's operation prepared is told
    if (arguments.size() < 2) {
        return Usage(err);
    }
    const std::string command = Lower(arguments[0]);
    const std::string& name = arguments[1];
    if (command == "create") {
        return Create(arguments, out, err);
    }
    if (command == "start") {
        ServiceStatus status;
        // Everything after the name goes to the service, even text that looks like an option of
        // this tool.
        const std::vector<std::string> serviceArguments(arguments.begin() + 2, arguments.end());
        if (const auto error = StartService(name, serviceArguments, status); error != Error::Success) {
            return Failed(err, "StartService", error, name, LastStartProblem());
        }
        // The status printed is the one from the start itself; the record is fetched for the
        // process id only.
        ServiceRecord record;
        QueryServiceRecord(name, record);
        PrintStatus(out, name, status, record.processId);
        return 0;
    }
    // These operations take the name and nothing more. With an extra argument, as in sc stop NAME
    // x, the block is passed over and the usage is printed.
    if (arguments.size() == 2) {
        static const std::map<std::string, std::uint32_t> controls = {
            {"stop", Control::Stop},
            {"pause", Control::Pause},
            {"continue", Control::Continue},
            {"interrogate", Control::Interrogate},
        };
        if (const auto found = controls.find(command); found != controls.end()) {
            return SendControl(name, found->second, out, err);
        }
        if (command == "query" || command == "queryex") {
            return Query(name, out, err);
        }
        if (command == "qc") {
            return QueryConfig(name, out, err);
        }
        if (command == "qfailure") {
            return QueryFailureActions(name, out, err);
        }
        if (command == "delete") {
            if (const auto error = DeleteService(name); error != Error::Success) {
                return Failed(err, "DeleteService", error);
            }
            out << "[SC] DeleteService SUCCESS\n";
            return 0;
        }
    }
    if (command == "failure") {
        return ChangeFailureActions(arguments, out, err);
    }
    // A control that ParseControl does not accept also goes on to the usage text.
    if (command == "control" && arguments.size() == 3) {
        if (const auto control = ParseControl(arguments[2])) {
            return SendControl(name, *control, out, err);
        }
    }
    return Usage(err);
}

}  // namespace Morvane::Platform::Tools
