/*
 * Turns an argument vector into one command run and an exit code. Process is the exception
 * boundary around ProcessInSafe, which parses the tokens with the options of all commands to find
 * the command, then again with that command's parser to build the Parameters it receives. Its
 * argument check comes first, then the privilege check, then Execute. The container holds the
 * commands; the help command, registered by the constructor, also prints the synopsis after a
 * failed parse.
 */
#include "kernel/win/framework/usermode/command_line/Processor.h"

#include "core/common/CommandLine.h"
#include "core/common/Error.h"
#include "core/common/ErrorText.h"
#include "core/common/TokenEnumerator.h"
#include "kernel/win/framework/usermode/command_line/CommandContainer.h"
#include "kernel/win/framework/usermode/command_line/CommandLineError.h"
#include "kernel/win/framework/usermode/command_line/HelpCommand.h"
#include "kernel/win/framework/usermode/command_line/ProgramName.h"
#include "kernel/win/framework/usermode/security/TokenPrivileges.h"
#include "kernel/win/framework/usermode/text/WidenAnsi.h"
#include "platform/text/TextConversion.h"

#include <iostream>

namespace Morvane::Kernel::UserMode::CommandLine {

namespace {

// The token enumerator over the range, past the program path.
std::unique_ptr<Common::TokenEnumerator> CreateTokenEnumerator(const wchar_t* const* first, const wchar_t* const* last)
{
    auto tokens = Common::MakeTokenEnumerator(first, last);
    // Without this step the program path would be token 0 and would be looked up as the keyword.
    tokens->Next();
    return tokens;
}

// Whether the backup and restore privileges, or else the trusted computing base privilege, can be
// enabled.
bool EnableNeededPrivileges()
{
    Security::TokenPrivileges token;
    // If either privilege of the pair cannot be enabled, the answer depends on SeTcbPrivilege
    // alone.
    if (token.Enable(L"SeBackupPrivilege") && token.Enable(L"SeRestorePrivilege")) {
        return true;
    }
    return token.Enable(L"SeTcbPrivilege");
}

class CommandProcessor final : public Processor {
public:
    CommandProcessor() : programName_(GetProgramName())
    {
        auto help = std::make_shared<HelpCommand>(programName_, &container_);
        // Read before the move below, which leaves help null.
        const std::wstring keyword = help->GetKeyword();
        Register(std::move(help));
        // help_ is a reference of its own, so a command registered later under the same keyword
        // does not change what a help request runs.
        help_ = container_.Find(keyword);
        if (!help_) {
            throw Error(L"Failed to initialize help command processor");
        }
        helpKeyword_ = keyword;
    }

    int Process(const wchar_t* const* first, const wchar_t* const* last) override
    {
        // Handlers are tried in order, so std::runtime_error has to stay last: placed earlier, it
        // would also take any error type derived from it.
        try {
            return ProcessInSafe(first, last) == CommandOutcome::Done ? kExitDone : kExitFailed;
        } catch (const Common::Error& error) {
            ReportError(error);
        } catch (const Error& error) {
            // The texts of these errors hold one Latin-1 character per byte.
            std::cerr << Platform::Text::WideToUtf8(WidenAnsi(error.what())) << '\n';
        } catch (const std::runtime_error& error) {
            std::cerr << error.what() << '\n';
        }
        return kExitError;
    }

    void Register(std::shared_ptr<Command> command) override { container_.Add(std::move(command)); }

private:
    CommandOutcome ProcessInSafe(const wchar_t* const* first, const wchar_t* const* last)
    {
        std::shared_ptr<Command> command;
        {
            const auto tokens = CreateTokenEnumerator(first, last);
            const auto unionParser = container_.CreateParser();
            const auto commandLine = Common::CreateCommandLine(*tokens, *unionParser);
            if (IsHelpRequested(*commandLine)) {
                command = help_;
            } else {
                // Token 0 exists here, because IsHelpRequested answers true for a count of 0.
                const std::wstring keyword = commandLine->GetArgument(0);
                command = container_.Find(keyword);
                if (!command) {
                    std::wcerr << L"Unknown command: " << keyword << L'\n';
                    return CommandOutcome::Failed;
                }
            }
        }
        // The first parse has used up its enumerator, so the second one starts over with a new
        // one.
        const auto tokens = CreateTokenEnumerator(first, last);
        const auto parser = command->CreateParser();
        const Parameters parameters(Common::CreateCommandLine(*tokens, *parser));
        // Checked before the privileges, so that wrong arguments are reported without the token
        // being touched.
        command->CheckArguments(parameters);
        if (command->NeedsPrivileges() && !EnableNeededPrivileges()) {
            throw Common::Error::CreateAnsi(MORVANE_ERROR_LOCATION(), kErrorPrivilegeNotHeld,
                                            "Needed privileges not held");
        }
        return command->Execute(parameters);
    }

    bool IsHelpRequested(const Common::CommandLine& commandLine) const
    {
        if (commandLine.HasOption(helpKeyword_) || commandLine.GetCount() == 0) {
            return true;
        }
        // Every position counts, not just the first: for "create help" the match comes at i = 1,
        // and help runs instead of create.
        for (std::size_t i = 0; i < commandLine.GetCount(); ++i) {
            if (commandLine.GetArgument(i) == helpKeyword_) {
                return true;
            }
        }
        return false;
    }

    void ReportError(const Common::Error& error) const
    {
        if (error.Code() == Common::kErrorCommandLineNotParsed || error.Code() == Common::kErrorNoMoreData) {
            std::wcerr << L"Failed to parse command line." << L'\n';
            help_->PrintArguments(std::wcerr);
            return;
        }
        std::wcerr << Common::FormatError(error) << L'\n';
    }

    CommandContainer container_;
    std::shared_ptr<Command> help_;
    std::wstring programName_;
    std::wstring helpKeyword_;
};

}  // namespace

std::shared_ptr<Processor> CreateProcessor()
{
    return std::make_shared<CommandProcessor>();
}

}  // namespace Morvane::Kernel::UserMode::CommandLine
