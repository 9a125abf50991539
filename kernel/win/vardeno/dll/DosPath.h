#pragma once

// Paths the driver reports, as a volume device name and a path on that volume, turned into
// paths that programs can open: "\Device\HarddiskVolume2" + "\a.txt" gives "C:\a.txt", and a
// file on a network share ("\Device\Mup" + "\server\share\a.txt") gives the UNC path
// "\\server\share\a.txt".

#include "core/common/Error.h"

#include <string>

namespace Morvane::Kernel::Vardeno::Dll {

// The volume of files on network shares (compared as a whole and with its case).
inline constexpr char16_t kNetworkVolumeName[] = u"\\Device\\Mup";

// The DOS path. When the volume has no drive letter the status gets the error of the DOS-name
// query, the common error trace "Can't get volume dos name" is written and the result is empty.
std::u16string ConvertToDosPath(const std::u16string& volumeName, const std::u16string& path, Common::Error& status);

}  // namespace Morvane::Kernel::Vardeno::Dll
