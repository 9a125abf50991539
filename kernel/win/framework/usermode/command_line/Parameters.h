#pragma once

// The parsed command line a command receives: token 0 is the command's keyword, the tokens after
// it its positional arguments; option and argument names ignore case.
//
//     parameters.GetRequiredValue(L"path");            // the one value of -path=...
//     parameters.GetOptionalValue(L"size", L"0");      // the one value, or "0" when not given
//
// Both throw DuplicatedParameterError when the name was given more than once (GetValue alone
// would return the last value); GetRequiredValue throws NoParameterError when it was not given.

#include "core/common/CommandLine.h"

#include <memory>
#include <string>
#include <vector>

namespace Morvane::Kernel::UserMode::CommandLine {

class Parameters : public Common::CommandLine {
public:
    explicit Parameters(std::shared_ptr<Common::CommandLine> commandLine) : commandLine_(std::move(commandLine)) {}

    std::size_t GetCount() const override { return commandLine_->GetCount(); }
    std::wstring GetArgument(std::size_t index) const override { return commandLine_->GetArgument(index); }
    bool HasOption(const std::wstring& name) const override { return commandLine_->HasOption(name); }
    std::vector<std::wstring> GetValues(const std::wstring& name) const override { return commandLine_->GetValues(name); }
    std::wstring GetValue(const std::wstring& name, const std::wstring& defaultValue) const override
    {
        return commandLine_->GetValue(name, defaultValue);
    }

    std::wstring GetRequiredValue(const std::wstring& name) const;
    std::wstring GetOptionalValue(const std::wstring& name, const std::wstring& defaultValue) const;

private:
    std::shared_ptr<Common::CommandLine> commandLine_;
};

}  // namespace Morvane::Kernel::UserMode::CommandLine
