/*
 * Reduces the list of values found for a name to a single one: the count is checked before a value
 * is picked, and a count that does not fit ends in an exception carrying the name.
 */
#include "kernel/win/framework/usermode/command_line/Parameters.h"

#include "kernel/win/framework/usermode/command_line/CommandLineError.h"

namespace Morvane::Kernel::UserMode::CommandLine {

std::wstring Parameters::GetRequiredValue(const std::wstring& name) const
{
    const std::vector<std::wstring> values = GetValues(name);
    if (values.empty()) {
        throw NoParameterError(name);
    }
    if (values.size() > 1) {
        throw DuplicatedParameterError(name);
    }
    return values.front();
}

std::wstring Parameters::GetOptionalValue(const std::wstring& name, const std::wstring& defaultValue) const
{
    // An empty list passes this check, and GetValue then supplies the default.
    if (GetValues(name).size() > 1) {
        throw DuplicatedParameterError(name);
    }
    return GetValue(name, defaultValue);
}

}  // namespace Morvane::Kernel::UserMode::CommandLine
