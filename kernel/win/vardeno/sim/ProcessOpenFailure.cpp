/*
 * Builds the exception for a process that could not be opened, with its text and error code.
 */
#include "kernel/win/vardeno/sim/ProcessOpenFailure.h"

#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <string>

namespace Morvane::Platform::DriverSim {

namespace {

// An open that failed without saying why still failed.
std::uint32_t Known(std::uint32_t error) noexcept
{
    return error != 0 ? error : Error::GenFailure;
}

}  // namespace

// Known is applied to the text and to the stored code alike, so an error of 0 reads as GenFailure
// in both.
ProcessOpenFailure::ProcessOpenFailure(std::uint32_t pid, std::uint32_t error)
    : std::runtime_error("cannot open the process with pid " + std::to_string(pid) + ": " +
                         Text::WideToUtf8(Win32ErrorText(Known(error)))),
      error_(Known(error))
{
}

}  // namespace Morvane::Platform::DriverSim
