#pragma once

// A process the stand-in must open, and that may be running, could not be opened: no descriptor
// was free, or no memory (ProcessHandle::Open's error other than 87). Nothing of it can be told
// now, neither its start nor its end; a scenario step that meets it fails with this text, and
// whoever acts for the step may try again.
//
//   if (!process && !NoSuchProcess(GetLastError())) throw ProcessOpenFailure(pid, GetLastError());
//   // what(): "cannot open the process with pid 4242: The system cannot open the file. (Win32 error code = 4)"

#include <cstdint>
#include <stdexcept>

namespace Morvane::Platform::DriverSim {

class ProcessOpenFailure : public std::runtime_error {
public:
    ProcessOpenFailure(std::uint32_t pid, std::uint32_t error);

    std::uint32_t Error() const noexcept { return error_; }

private:
    std::uint32_t error_;
};

}  // namespace Morvane::Platform::DriverSim
