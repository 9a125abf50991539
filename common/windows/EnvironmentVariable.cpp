/*
 * Looks a variable up through the platform layer and turns its optional result into either a
 * non-empty lookup or an exception.
 */
#include "common/windows/EnvironmentVariable.h"

#include "platform/environment/Environment.h"

#include <stdexcept>

namespace Morvane::Dravik::Common::Windows {

std::wstring GetEnvironmentVariableString(const std::wstring& name)
{
    std::optional<std::wstring> value = Platform::Environment::GetVariable(name);
    if (!value || value->empty()) {
        throw std::runtime_error("Failed to get environment variable");
    }
    // Calling back() is defined here because an empty value has already thrown above.
    if (value->back() == L'\0') {
        value->pop_back();
    }
    return *value;
}

}  // namespace Morvane::Dravik::Common::Windows
