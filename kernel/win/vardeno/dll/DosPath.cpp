/*
 * Puts a volume's DOS name in front of the path on that volume, and answers network shares before
 * any volume query is made.
 */
#include "kernel/win/vardeno/dll/DosPath.h"

#include "kernel/win/vardeno/dll/CommonErrorTrace.h"
#include "kernel/win/vardeno/dll/VolumeDosName.h"
#include "platform/text/TextConversion.h"

namespace Morvane::Kernel::Vardeno::Dll {

std::u16string ConvertToDosPath(const std::u16string& volumeName, const std::u16string& path, Common::Error& status)
{
    // Clears what an earlier call left, so the network branch, which runs no query, cannot return
    // with an old error.
    status = Common::Error();
    if (volumeName == kNetworkVolumeName) {
        return u"\\" + path;
    }
    const std::wstring dosName =
        Usermode::Minifilter::GetVolumeDosName(Platform::Text::Utf16ToWide(volumeName), status);
    if (!status.IsEmpty()) {
        TraceCommonError("Can't get volume dos name", status);
        return {};
    }
    return Platform::Text::WideToUtf16(dosName) + path;
}

}  // namespace Morvane::Kernel::Vardeno::Dll
