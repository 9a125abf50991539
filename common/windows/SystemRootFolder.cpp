/*
 * Reads the variable and falls back to a fixed folder.
 */
#include "common/windows/SystemRootFolder.h"

#include "platform/environment/Environment.h"

namespace Morvane::Dravik::Common::Windows {

std::wstring GetSystemRootFolder()
{
    std::optional<std::wstring> value = Platform::Environment::GetVariable(L"SystemRoot");
    // The NUL goes before the emptiness test, so a value of just a NUL also gets the default.
    if (value && !value->empty() && value->back() == L'\0') {
        value->pop_back();
    }
    if (!value || value->empty()) {
        return L"C:\\Windows";
    }
    return *value;
}

}  // namespace Morvane::Dravik::Common::Windows
