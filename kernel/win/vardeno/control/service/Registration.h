#pragma once

// Registration of the test service: the COM class with its AppID, and the Windows service.
//
//   /RegServer, /RegServerPerUser      remove the Windows service; register the class data;
//                                      no LocalService: COM starts the program as a local server
//   /Service                           remove the Windows service; register the class data; set
//                                      LocalService; create the Windows service (demand start)
//   /UnregServer, /UnregServerPerUser  remove the class data, the Windows service and the AppID
//
// There is one registry view here, so the per-user forms act as the machine-wide ones. Failures to
// handle the Windows service are shown as the message box would show them, on standard error
// with the service name as caption, and make the registration fail with E_FAIL.

#include "kernel/win/vardeno/control/service/Switches.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace Morvane::Kernel::Vardeno::Control {

// modulePath: the program's full path in Windows form. The HRESULT of the registration.
std::uint32_t RunRegistration(ServiceSwitch registration, const std::wstring& modulePath, std::wostream& messages);

}  // namespace Morvane::Kernel::Vardeno::Control
