#pragma once

// The entry of vardeno_service: the crash-dump filter for the whole run, the trace frame
// ("VardenoService", 10061), the module with its session slot, then by the command line
// (Switches.h) a registration whose HRESULT is the exit code, or a run: as the Windows service
// when the AppID names a LocalService, else as a COM local server that ends 5000 ms after its
// last object (and a pause of 1000 ms).

#include <string>
#include <vector>

namespace Morvane::Kernel::Vardeno::Control {

int RunServiceProgram(const std::vector<std::wstring>& arguments);

}  // namespace Morvane::Kernel::Vardeno::Control
