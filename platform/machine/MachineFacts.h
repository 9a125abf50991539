#pragma once

// Facts of the machine and of the running program: the host name, the kernel's name, release and
// machine, and the program's own image path in Windows form.
//
//   std::optional<std::wstring> host = HostName();          // L"build-7"; nothing when unreadable
//   KernelFacts kernel = Kernel();                           // {"Linux", "6.1.0-18-amd64", "x86_64"}
//   std::optional<std::wstring> self = OwnProgramPath();     // L"Z:\\opt\\tervalis\\tervalis_service"
//
// Stand-in: Windows answers these from GetComputerNameEx, the system library's version resource,
// the WOW64 folder and GetModuleFileName; here they come from gethostname, uname and
// /proc/self/exe mapped through the volume table. Failures set the last error.

#include <cstdint>
#include <optional>
#include <string>

namespace Morvane::Platform::Machine {

struct KernelFacts {
    std::string systemName;  // uname's sysname, "Linux"
    std::string release;     // "6.1.0-18-amd64"
    std::string machine;     // "x86_64"
};

enum class MachineWidth { Bits32, Bits64, Unknown };

std::optional<std::wstring> HostName();
KernelFacts Kernel();
// The width of a uname machine name: 64-bit (x86_64, aarch64, ...), 32-bit (i686, armv7l, ...)
// or unknown.
MachineWidth WidthOfMachine(const std::string& machine);
// A release as four dot-separated numbers: its first four runs of digits, missing ones 0
// ("6.1.0-18-amd64" -> "6.1.0.18", "5.10" -> "5.10.0.0"); nothing without a digit.
std::optional<std::string> ReleaseAsVersion(const std::string& release);
// The running program's image in Windows form; nothing when the volume table cannot express it.
std::optional<std::wstring> OwnProgramPath();

}  // namespace Morvane::Platform::Machine
