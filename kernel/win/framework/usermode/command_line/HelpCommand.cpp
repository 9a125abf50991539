/*
 * Works out which command the user asks about and prints either its synopsis or the whole listing.
 * The container supplies both the lookup and the parser, and UsageHelper is the observer that
 * turns a walk over the container into the listing.
 */
#include "kernel/win/framework/usermode/command_line/HelpCommand.h"

#include "core/common/NonCopyable.h"

#include <iostream>
#include <sstream>

namespace Morvane::Kernel::UserMode::CommandLine {

namespace {

// Prints the listing: its head on construction, a line per visited command, its tail on
// destruction.
class UsageHelper final : public CommandContainer::Observer, private Common::NonCopyable {
public:
    UsageHelper(std::wstring programName, std::wostream& out) : programName_(std::move(programName)), out_(out)
    {
        out_ << L"Usage: " << programName_ << L" " << L"<command> [<option> [... <option>]]" << L'\n'
             << L"where <command> is one of folowing:" << L'\n';
    }

    // A copy of the helper would print this tail a second time, which the non-copyable base rules
    // out.
    ~UsageHelper() override
    {
        out_ << L"To get help for the specific command use: " << programName_ << L" help <command>" << L'\n';
    }

    void Visit(const Command& command) override
    {
        out_ << L"  " << command.GetKeyword() << L" - " << command.GetDescription() << L'\n';
    }

private:
    std::wstring programName_;
    std::wostream& out_;
};

}  // namespace

std::shared_ptr<Common::CommandLineParser> HelpCommand::CreateParser() const
{
    return container_->CreateParser();
}

CommandOutcome HelpCommand::Execute(const Parameters& parameters)
{
    std::wstring target;
    // Skips a leading "help": "help track" gives index 1, while tokens that begin with another
    // keyword give index 0. For "help" alone, index 1 equals the count and the target stays empty.
    const std::size_t targetIndex = parameters.GetCount() > 0 && parameters.GetArgument(0) == kHelpKeyword ? 1 : 0;
    if (targetIndex < parameters.GetCount()) {
        target = parameters.GetArgument(targetIndex);
    }
    if (const std::shared_ptr<Command> command = container_->Find(target)) {
        std::wcerr << L"usage: " << target << L" ";
        // Buffered so that an empty synopsis is noticed before anything is written to std::wcout.
        std::wostringstream synopsis;
        command->PrintArguments(synopsis);
        if (synopsis.str().empty()) {
            // Nothing else would end the line that "usage: " began.
            std::wcerr << L'\n';
        } else {
            std::wcout << synopsis.str();
        }
        return CommandOutcome::Done;
    }
    if (!target.empty()) {
        std::wcerr << L"Unknown command: " << target << L'\n';
    }
    {
        // The inner scope ends the helper's life right after the walk, so the tail follows the
        // last command.
        UsageHelper usage(programName_, std::wcout);
        container_->ForEach(usage);
    }
    // An unknown keyword also ends as Done, since the listing has been shown.
    return CommandOutcome::Done;
}

void HelpCommand::PrintArguments(std::wostream& out) const
{
    out << L" <command>" << L'\n';
}

std::wstring HelpCommand::GetDescription() const
{
    return L"show specified command usage";
}

std::wstring HelpCommand::GetKeyword() const
{
    return kHelpKeyword;
}

std::size_t HelpCommand::GetArgumentCount() const
{
    // Together with the keyword this allows two tokens; in "help track untrack" the third is
    // refused.
    return 1;
}

void HelpCommand::AddKeywords(KeywordsBuilder& keywords) const
{
    keywords.AddOption(GetKeyword());
}

bool HelpCommand::NeedsPrivileges() const
{
    return false;
}

}  // namespace Morvane::Kernel::UserMode::CommandLine
