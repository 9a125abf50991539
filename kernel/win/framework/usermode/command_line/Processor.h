#pragma once

// The command processor of a control utility. The entry point creates it, registers its
// commands and hands it the whole argument vector:
//
//     auto processor = CreateApiDriverProcessor(L"VardenoControl");   // help and 13 driver commands
//     processor->Register(std::make_shared<MyCommand>());
//     return processor->Process(argv, argv + argc);                    // argv[0]: the program path
//
// Process parses every token twice: first with the options of all commands (a token none of
// them knows: "Failed to parse command line." and the help synopsis on std::wcerr), then with the
// chosen command's own. Help runs when asked for ("-help", "/HELP", a token "help", no token at
// all); otherwise token 0 names the command, case-sensitively. Every command but help needs the
// backup and restore privileges or the trusted computing base privilege.
//
// Result: kExitDone when the command ran or help was printed; kExitFailed when the keyword
// matches no command ("Unknown command: " on std::wcerr) or the command reported a failure
// itself; kExitError when an error was reported: a Common::Error rendered on std::wcerr, a
// std::runtime_error's text on std::cerr (CommandLine::Error texts are Latin-1 and written as
// UTF-8). Other exceptions pass through.

#include "kernel/win/framework/usermode/command_line/Command.h"

#include <memory>
#include <string>

namespace Morvane::Kernel::UserMode::CommandLine {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitError = -1;

// The code of the error raised when the privileges cannot be enabled.
inline constexpr std::uint32_t kErrorPrivilegeNotHeld = 1314;

class Processor {
public:
    virtual ~Processor() = default;
    // Runs one command line: the range of zero-terminated strings from the program path on.
    virtual int Process(const wchar_t* const* first, const wchar_t* const* last) = 0;
    // Adds a command; one registered under the same keyword before is replaced.
    virtual void Register(std::shared_ptr<Command> command) = 0;
};

// A processor holding only the help command; its program name is this process's (ProgramName.h).
std::shared_ptr<Processor> CreateProcessor();
// With the driver's get-build-number, trace and exception-guard commands.
std::shared_ptr<Processor> CreateDriverProcessor(const std::wstring& driverName);
// With those and take-control and return-control.
std::shared_ptr<Processor> CreateApiDriverProcessor(const std::wstring& driverName);

}  // namespace Morvane::Kernel::UserMode::CommandLine
