/*
 * Gives a command its defaults: a parser built from whatever names AddKeywords supplies, no
 * positional arguments, and a check that refuses surplus tokens, so a derived command overrides
 * only what differs.
 */
#include "kernel/win/framework/usermode/command_line/Command.h"

#include "kernel/win/framework/usermode/command_line/CommandLineError.h"

namespace Morvane::Kernel::UserMode::CommandLine {

std::shared_ptr<Common::CommandLineParser> CreateParserOf(const KeywordsBuilder& keywords)
{
    return Common::ParametrizedParser::CreateParametrizedParser(Common::ParametrizedParser::PrefixBuilder(),
                                                                Common::ParametrizedParser::ValueSeparatorBuilder(),
                                                                keywords);
}

std::shared_ptr<Common::CommandLineParser> Command::CreateParser() const
{
    KeywordsBuilder keywords;
    AddKeywords(keywords);
    return CreateParserOf(keywords);
}

void Command::PrintArguments(std::wostream&) const {}

void Command::CheckArguments(const Parameters& parameters) const
{
    // The keyword itself is token 0, hence the extra one. With GetArgumentCount() at 1, two tokens
    // pass; a third makes the count 3 > 2, and the token at index 2 is named in the error.
    const std::size_t accepted = GetArgumentCount() + 1;
    if (parameters.GetCount() > accepted) {
        throw Error(L"Unexpected token: ", parameters.GetArgument(accepted));
    }
}

std::size_t Command::GetArgumentCount() const
{
    return 0;
}

void Command::AddKeywords(KeywordsBuilder&) const {}

bool Command::NeedsPrivileges() const
{
    return true;
}

bool SafeCommand::NeedsPrivileges() const
{
    return false;
}

}  // namespace Morvane::Kernel::UserMode::CommandLine
