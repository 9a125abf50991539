#pragma once

// The base of the commands that talk to a driver's control device: the driver name ("VardenoControl")
// names the device, "\\.\Global\<driver name>[<build number>]".

#include "kernel/win/framework/usermode/command_line/Command.h"

#include <string>

namespace Morvane::Kernel::UserMode::CommandLine {

class DriverCommand : public Command {
public:
    explicit DriverCommand(std::wstring driverName) : driverName_(std::move(driverName)) {}
    ~DriverCommand() override = default;

protected:
    const std::wstring& DriverName() const noexcept { return driverName_; }

private:
    std::wstring driverName_;
};

}  // namespace Morvane::Kernel::UserMode::CommandLine
