// The processors of a driver's control utility: CreateDriverProcessor and CreateApiDriverProcessor.

#include "kernel/win/framework/usermode/command_line/DriverCommands.h"
#include "kernel/win/framework/usermode/command_line/Processor.h"

namespace Morvane::Kernel::UserMode::CommandLine {

// Starts from the generic processor and adds the commands that need no API control. Each command
// stores its own copy of the driver name, so the caller's string need not outlive the processor.
std::shared_ptr<Processor> CreateDriverProcessor(const std::wstring& driverName)
{
    auto processor = CreateProcessor();
    // Keywords registered here must stay distinct, since a CommandContainer holds one command per
    // keyword and a later one replaces the earlier.
    processor->Register(std::make_shared<GetBuildNumberCommand>(driverName));
    processor->Register(std::make_shared<EnableTraceCommand>(driverName));
    processor->Register(std::make_shared<DisableTraceCommand>(driverName));
    processor->Register(std::make_shared<EnableTraceLevelsCommand>(driverName));
    processor->Register(std::make_shared<DisableTraceLevelsCommand>(driverName));
    processor->Register(std::make_shared<EnableTraceFileCommand>(driverName));
    processor->Register(std::make_shared<DisableTraceFileCommand>(driverName));
    processor->Register(std::make_shared<EnableTraceDebuggerCommand>(driverName));
    processor->Register(std::make_shared<DisableTraceDebuggerCommand>(driverName));
    processor->Register(std::make_shared<EnableIoControlSehCommand>(driverName));
    processor->Register(std::make_shared<DisableIoControlSehCommand>(driverName));
    return processor;
}

std::shared_ptr<Processor> CreateApiDriverProcessor(const std::wstring& driverName)
{
    // Extends the common set instead of repeating it, so a command added there appears here too.
    // Of the two added below, take-control requires a build number, while return-control goes to
    // the plain device.
    auto processor = CreateDriverProcessor(driverName);
    processor->Register(std::make_shared<TakeApiControlCommand>(driverName));
    processor->Register(std::make_shared<ReturnApiControlCommand>(driverName));
    return processor;
}

}  // namespace Morvane::Kernel::UserMode::CommandLine
