/*
 * Hands the code to the platform layer, which builds the whole text.
 */
#include "common/windows/ErrorText.h"

#include "platform/errors/Win32Error.h"

namespace Morvane::Dravik::Common::Windows {

std::wstring GetWin32ErrorText(std::uint32_t code)
{
    return Platform::Win32ErrorText(code);
}

}  // namespace Morvane::Dravik::Common::Windows
