#pragma once

// The text of a caught error, for people: one line group per record of the chain, lines separated
// by "\n" alone and no final line break.
//
//     Error 0x1: Failed to open the device
//     | line: 0x6c2f1a0000012e
//     | file: kernel/win/vardeno/dll/ControlDevice.cpp:302
//     | function: Kernel::UserMode::ControlDevice::Open
//     | $module: vardeno_driver_api_vsa64_s_10061
//     |
//     | error 0xfff0: Access is denied
//     | ...

#include "core/common/Error.h"

#include <string>

namespace Morvane::Common {

// The whole chain; "Success" for the empty error or a first record with code 0.
std::wstring FormatError(const Error& error);

// The lines of the error's first record; first chooses the header "Error ..." over "\n| error ...".
std::wstring FormatErrorRecord(const Error& error, bool first);

}  // namespace Morvane::Common
