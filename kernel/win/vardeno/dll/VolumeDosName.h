#pragma once

// The drive letter of a volume device, as the dispatch needs it to turn device paths into
// paths that programs can open.

#include "core/common/Error.h"

#include <string>

namespace Morvane::Kernel::Usermode::Minifilter {

// "C:" for "\Device\HarddiskVolume2". When the volume has no drive letter the status gets code 1,
// "Can't get dos name", with the query's HRESULT attached, and the result is empty.
std::wstring GetVolumeDosName(const std::wstring& volumeName, Common::Error& status);

}  // namespace Morvane::Kernel::Usermode::Minifilter
