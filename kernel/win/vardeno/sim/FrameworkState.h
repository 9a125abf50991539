#pragma once

// What the framework requests of the control device have switched in the driver stand-in.

#include <cstdint>
#include <string>

namespace Morvane::Platform::DriverSim {

struct FrameworkState {
    // Whether this driver serves the product API; "return control" hands it over, "take
    // control" takes it back. While it is handed over, product requests are refused.
    bool holdsApiControl = true;
    bool traceEnabled = false;
    std::uint32_t traceLevels = 0x7;  // bit n: level n (errors, warnings and trace by default)
    bool ioControlSeh = true;
    bool traceFileEnabled = false;
    bool traceDebugger = false;

    bool operator==(const FrameworkState&) const = default;
};

}  // namespace Morvane::Platform::DriverSim
