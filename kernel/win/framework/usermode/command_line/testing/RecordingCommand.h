#pragma once

// A command for tests of the processor: it accepts the options and named arguments it is given,
// takes a set number of positional arguments, and records each run with what it received. What
// it answers (or throws) is set by the test.
//
//     auto command = std::make_shared<RecordingCommand>(L"create");
//     command->namedArguments = {L"path"};
//     command->result = CommandOutcome::Failed;
//     processor->Register(command);
//     ... command->runs[0].positional ...

#include "kernel/win/framework/usermode/command_line/Command.h"

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace Morvane::Kernel::UserMode::CommandLine::Testing {

class RecordingCommand final : public Command {
public:
    struct Run {
        std::vector<std::wstring> positional;
        std::map<std::wstring, std::vector<std::wstring>> values;   // of the named arguments given
        std::vector<std::wstring> optionsGiven;
    };

    explicit RecordingCommand(std::wstring keyword) : keyword(std::move(keyword)) {}

    CommandOutcome Execute(const Parameters& parameters) override
    {
        Run run;
        for (std::size_t i = 0; i < parameters.GetCount(); ++i) {
            run.positional.push_back(parameters.GetArgument(i));
        }
        for (const auto& name : namedArguments) {
            if (auto values = parameters.GetValues(name); !values.empty()) {
                run.values[name] = std::move(values);
            }
        }
        for (const auto& name : options) {
            if (parameters.HasOption(name)) {
                run.optionsGiven.push_back(name);
            }
        }
        runs.push_back(std::move(run));
        if (action) {
            action(parameters);
        }
        return result;
    }

    void PrintArguments(std::wostream& out) const override { out << synopsis; }
    std::wstring GetDescription() const override { return description; }
    std::wstring GetKeyword() const override { return keyword; }
    std::size_t GetArgumentCount() const override { return argumentCount; }
    void AddKeywords(KeywordsBuilder& keywords) const override
    {
        for (const auto& name : options) {
            keywords.AddOption(name);
        }
        for (const auto& name : namedArguments) {
            keywords.AddNamedArgument(name);
        }
    }
    bool NeedsPrivileges() const override { return needsPrivileges; }

    std::wstring keyword;
    std::wstring description = L"a recorded command";
    std::wstring synopsis;
    std::size_t argumentCount = 0;
    std::vector<std::wstring> options;
    std::vector<std::wstring> namedArguments;
    bool needsPrivileges = false;
    CommandOutcome result = CommandOutcome::Done;
    // Runs after the recording, for commands that print or throw.
    std::function<void(const Parameters&)> action;

    std::vector<Run> runs;
};

}  // namespace Morvane::Kernel::UserMode::CommandLine::Testing
