#pragma once

// A command of a control utility: its keyword, its one-line description, the option and argument
// names it accepts, how many positional arguments follow the keyword, whether it needs privileges,
// its argument synopsis and how it runs. The processor (Processor.h) finds a command by its
// keyword, parses the command line with the command's own parser, checks it and runs it.
//
//     class VersionCommand final : public SafeCommand {
//     public:
//         CommandOutcome Execute(const Parameters&) override { std::wcout << L"1.0\n"; return CommandOutcome::Done; }
//         std::wstring GetDescription() const override { return L"show the version"; }
//         std::wstring GetKeyword() const override { return L"version"; }
//     };
//
// A command rejects its arguments by throwing a CommandLine::Error kind (CommandLineError.h) or
// a Common::Error; a failure it reports itself (on std::wcout) it answers with
// CommandOutcome::Failed, which ends the program with exit code 1.

#include "core/common/CommandLineParser.h"
#include "core/common/ParametrizedParser.h"
#include "kernel/win/framework/usermode/command_line/Parameters.h"

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

namespace Morvane::Kernel::UserMode::CommandLine {

using KeywordsBuilder = Common::ParametrizedParser::KeywordsBuilder<>;

enum class CommandOutcome {
    Done,
    // The command printed its failure (a status of the driver, a device that cannot be opened).
    Failed,
};

class Command {
public:
    virtual ~Command() = default;

    // A parser accepting the names that AddKeywords adds, with the prefixes "-" and "/" and the
    // separators "=" and ":".
    virtual std::shared_ptr<Common::CommandLineParser> CreateParser() const;
    virtual CommandOutcome Execute(const Parameters& parameters) = 0;
    // The argument synopsis after "usage: <keyword> "; nothing by default.
    virtual void PrintArguments(std::wostream& out) const;
    virtual std::wstring GetDescription() const = 0;
    virtual std::wstring GetKeyword() const = 0;
    // Rejects positional tokens beyond GetArgumentCount with "Unexpected token: " and the first
    // surplus token.
    virtual void CheckArguments(const Parameters& parameters) const;
    // The number of positional arguments accepted after the keyword; 0 by default.
    virtual std::size_t GetArgumentCount() const;
    // Adds the option and named-argument names the command accepts; none by default.
    virtual void AddKeywords(KeywordsBuilder& keywords) const;
    // Whether the processor enables the backup and restore (or trusted computing base) privileges
    // before running the command; true by default.
    virtual bool NeedsPrivileges() const;
};

// A command that runs without the privilege check.
class SafeCommand : public Command {
public:
    bool NeedsPrivileges() const override;
};

// The parser of the given keywords with the default prefixes and separators.
std::shared_ptr<Common::CommandLineParser> CreateParserOf(const KeywordsBuilder& keywords);

}  // namespace Morvane::Kernel::UserMode::CommandLine
