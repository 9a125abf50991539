// vardeno_service: the test service that vardeno_control installs to run one protection session
// through the driver API.
//
//   vardeno_service /Service        register the COM class and the Windows service (demand start)
//   vardeno_service /RegServer      register the COM class as a local server
//   vardeno_service /UnregServer    remove both
//   vardeno_service                 run (as the service when registered so, else as a local server)

#include "core/common/ModuleTag.h"
#include "kernel/win/vardeno/control/service/ServiceProgram.h"
#include "platform/text/TextConversion.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    Morvane::Common::SetModuleTag(Morvane::Common::ModuleTags::kService);
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(Morvane::Platform::Text::Utf8ToWide(argv[i]));
    }
    try {
        return Morvane::Kernel::Vardeno::Control::RunServiceProgram(arguments);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
    }
    return -1;
}
