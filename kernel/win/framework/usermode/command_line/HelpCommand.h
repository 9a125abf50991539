#pragma once

// The command "help": with a command's keyword it prints that command's usage, otherwise the
// listing of every command.
//
//     help take-control      usage: take-control  <driver build number>
//     help nosuch            Unknown command: nosuch, then the listing
//     help                   Usage: vardeno_control <command> [<option> [... <option>]] ...
//
// "usage: <keyword> " goes to std::wcerr and the command's synopsis to std::wcout; a command
// without a synopsis has its usage line ended on std::wcerr. "Unknown command: " goes to
// std::wcerr, the listing to std::wcout. Help accepts every option of every command, so that
// "-help" after any keyword reaches it.

#include "kernel/win/framework/usermode/command_line/CommandContainer.h"

#include <string>

namespace Morvane::Kernel::UserMode::CommandLine {

inline constexpr const wchar_t* kHelpKeyword = L"help";

class HelpCommand final : public SafeCommand {
public:
    // The container must outlive the command.
    HelpCommand(std::wstring programName, const CommandContainer* container)
        : programName_(std::move(programName)), container_(container)
    {
    }

    std::shared_ptr<Common::CommandLineParser> CreateParser() const override;
    CommandOutcome Execute(const Parameters& parameters) override;
    void PrintArguments(std::wostream& out) const override;
    std::wstring GetDescription() const override;
    std::wstring GetKeyword() const override;
    std::size_t GetArgumentCount() const override;
    void AddKeywords(KeywordsBuilder& keywords) const override;
    bool NeedsPrivileges() const override;

private:
    std::wstring programName_;
    const CommandContainer* container_;
};

}  // namespace Morvane::Kernel::UserMode::CommandLine
