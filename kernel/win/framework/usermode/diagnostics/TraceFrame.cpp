/*
 * Applies a component's registry settings to a trace redirector and ties tracing to an object's
 * lifetime. Configure reads the level, output and format values in turn, passes their bits on and
 * ends with the log header. Each frame works on the same process-wide redirector, so a later frame
 * overrides an earlier one and its end does not restore the previous settings.
 */
#include "kernel/win/framework/usermode/diagnostics/TraceFrame.h"

#include "kernel/win/framework/usermode/diagnostics/RegistrySettings.h"
#include "kernel/win/framework/usermode/diagnostics/Trace.h"

namespace Morvane::Kernel::UserMode::Diagnostics {

namespace {
constexpr std::uint32_t kLevelBits = 0xF;
constexpr std::uint32_t kFileOutputBit = 1u << 0;
constexpr std::uint32_t kConsoleOutputBit = 1u << 1;
constexpr std::uint32_t kDebuggerOutputBit = 1u << 2;
constexpr std::uint32_t kTimestampBit = 1u << 0;
constexpr std::uint32_t kLocationBit = 1u << 1;
}  // namespace

bool Configure(TraceRedirector& redirector, const std::wstring& component, std::uint32_t buildNumber,
               std::uint32_t defaultLevel, std::uint32_t defaultOutput, std::uint32_t defaultFormat)
{
    redirector.SetBuildNumber(buildNumber);
    const RegistrySettings settings(component);
    redirector.SetComponent(component);
    // Bits above the four levels are dropped: 0x17 becomes 7, which enables levels 0 to 2.
    redirector.SetLevelMask(settings.GetDword(SettingNames::kTraceLevel, defaultLevel) & kLevelBits);

    const std::uint32_t output = settings.GetDword(SettingNames::kTraceOutput, defaultOutput);
    // A value of 5 turns on the file and the debugger and leaves the console off.
    redirector.EnableFileOutput((output & kFileOutputBit) != 0);
    redirector.SetConsoleOutput((output & kConsoleOutputBit) != 0);
    redirector.SetDebuggerOutput((output & kDebuggerOutputBit) != 0);

    const std::uint32_t format = settings.GetDword(SettingNames::kTraceFormat, defaultFormat);
    redirector.SetTimestamp((format & kTimestampBit) != 0);
    redirector.SetLocation((format & kLocationBit) != 0);

    redirector.PrintHeader();
    return true;
}

TraceFrame::TraceFrame(const std::wstring& component, std::uint32_t buildNumber)
{
    Configure(GetTraceRedirector(), component, buildNumber, DefaultTraceLevel, DefaultTraceOutput, DefaultTraceFormat);
}

TraceFrame::~TraceFrame()
{
    TraceRedirector& redirector = GetTraceRedirector();
    redirector.ApplyRetention();
    // With locations on, the line shows only "~TraceFrame", the part after the last ':'.
    VARDENO_TRACE_AS("Kernel::UserMode::Diagnostics::TraceFrame::~TraceFrame", 2, "T", "End\n");
    redirector.WaitForRetention();
}

}  // namespace Morvane::Kernel::UserMode::Diagnostics
