/*
 * A stream manipulator: it reads the error code only when its turn in the chain comes, so earlier
 * insertions must leave it unchanged.
 */
#include "common/process/LastErrorText.h"

#include "common/windows/ErrorText.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Dravik::Common::Windows {

std::ostream& AppendGetLastErrorText(std::ostream& stream)
{
    return stream << Platform::Text::WideToUtf8(GetWin32ErrorText(Platform::GetLastError()));
}

}  // namespace Morvane::Dravik::Common::Windows
