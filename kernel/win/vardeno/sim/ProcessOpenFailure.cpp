#include "kernel/win/vardeno/sim/ProcessOpenFailure.h"

#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <string>

namespace Morvane::Platform::DriverSim {

ProcessOpenFailure::ProcessOpenFailure(std::uint32_t pid, std::uint32_t error)
    : std::runtime_error("cannot open the process with pid " + std::to_string(pid) + ": " +
                         Text::WideToUtf8(Win32ErrorText(error != 0 ? error : Error::GenFailure))),
      error_(error != 0 ? error : Error::GenFailure)
{
}

}  // namespace Morvane::Platform::DriverSim
