/*
 * Keeps commands in a map ordered by UTF-16 keyword; lookup, the shared parser and the visits all
 * work from that map.
 */
#include "kernel/win/framework/usermode/command_line/CommandContainer.h"

#include "platform/text/TextConversion.h"

namespace Morvane::Kernel::UserMode::CommandLine {

void CommandContainer::Add(std::shared_ptr<Command> command)
{
    // Read before the next line moves the pointer away; a null command would be dereferenced here.
    const std::u16string keyword = Platform::Text::WideToUtf16(command->GetKeyword());
    commands_[keyword] = std::move(command);
}

std::shared_ptr<Command> CommandContainer::Find(const std::wstring& keyword) const
{
    const auto found = commands_.find(Platform::Text::WideToUtf16(keyword));
    return found != commands_.end() ? found->second : nullptr;
}

std::shared_ptr<Common::CommandLineParser> CommandContainer::CreateParser() const
{
    KeywordsBuilder keywords;
    for (const auto& [keyword, command] : commands_) {
        // All commands add to one builder, so the resulting parser cannot tell which command a
        // name came from.
        command->AddKeywords(keywords);
    }
    return CreateParserOf(keywords);
}

void CommandContainer::ForEach(Observer& observer) const
{
    for (const auto& [keyword, command] : commands_) {
        observer.Visit(*command);
    }
}

}  // namespace Morvane::Kernel::UserMode::CommandLine
