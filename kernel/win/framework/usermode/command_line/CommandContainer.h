#pragma once

// The commands of a processor by keyword, in the order of the keywords' code units
// ("disable-trace" before "disable-trace-debugger", "take-control" before "track"). Lookup is
// exact: "Enable-Trace" does not find "enable-trace".

#include "kernel/win/framework/usermode/command_line/Command.h"

#include <map>
#include <memory>
#include <string>

namespace Morvane::Kernel::UserMode::CommandLine {

class CommandContainer {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void Visit(const Command& command) = 0;
    };

    // Stores the command under its keyword, replacing one stored there before.
    void Add(std::shared_ptr<Command> command);
    // The command stored under exactly this keyword, or null.
    std::shared_ptr<Command> Find(const std::wstring& keyword) const;
    // The union parser: it accepts the option and argument names of every command.
    std::shared_ptr<Common::CommandLineParser> CreateParser() const;
    // Visits every command in keyword order.
    void ForEach(Observer& observer) const;

private:
    std::map<std::u16string, std::shared_ptr<Command>> commands_;
};

}  // namespace Morvane::Kernel::UserMode::CommandLine
