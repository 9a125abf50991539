#pragma once

// The driver-wide commands: each opens the driver's control device, sends one framework request
// and closes the device again.
//
//     get-build-number               Build number 10061
//     take-control 10061             asks the driver of build 10061 ("VardenoControl10061") to
//                                    take the API control; 0 addresses the plain device
//     enable-trace-levels 0x1F       the mask in decimal, "0x..." or "...h"
//
// A device that cannot be opened prints "Failed to init DriverApiClient: status 0x" and the
// status; a request the driver fails prints the command's failure text and the status, in
// lower-case hexadecimal; both answer CommandOutcome::Failed. A success prints nothing, except
// get-build-number. Results go to std::wcout.

#include "kernel/win/framework/usermode/command_line/DriverCommand.h"
#include "kernel/win/framework/usermode/device/DriverApiClient.h"

#include <cstdint>
#include <string>

namespace Morvane::Kernel::UserMode::CommandLine {

// The texts of one driver-wide command and the request it sends.
struct DriverCommandRow {
    const wchar_t* keyword;
    const wchar_t* description;
    // Followed by the status.
    const wchar_t* failureText;
    // The argument's synopsis for the commands that take one, else null.
    const wchar_t* argument;
    // The request of the commands that send it without data, else null.
    std::uint32_t (DriverApiClient::*send)();
};

// A command of the table: by default it opens the plain device and sends the row's request.
class DriverRequestCommand : public DriverCommand {
public:
    DriverRequestCommand(std::wstring driverName, const DriverCommandRow& row) : DriverCommand(std::move(driverName)), row_(row) {}

    CommandOutcome Execute(const Parameters& parameters) override;
    void PrintArguments(std::wostream& out) const override;
    std::wstring GetDescription() const override { return row_.description; }
    std::wstring GetKeyword() const override { return row_.keyword; }
    std::size_t GetArgumentCount() const override { return row_.argument != nullptr ? 1 : 0; }

protected:
    const DriverCommandRow& Row() const noexcept { return row_; }
    // Prints a request's failed status after the row's failure text.
    CommandOutcome Report(std::uint32_t status) const;
    // The client of the device for the build number (0: the plain device), opened; null after
    // printing the failure when it cannot be opened.
    std::unique_ptr<DriverApiClient> Open(std::uint32_t buildNumber) const;

private:
    const DriverCommandRow& row_;
};

class TakeApiControlCommand final : public DriverRequestCommand {
public:
    explicit TakeApiControlCommand(std::wstring driverName);
    CommandOutcome Execute(const Parameters& parameters) override;
};

class ReturnApiControlCommand final : public DriverRequestCommand {
public:
    explicit ReturnApiControlCommand(std::wstring driverName);
};

class GetBuildNumberCommand final : public DriverRequestCommand {
public:
    explicit GetBuildNumberCommand(std::wstring driverName);
    CommandOutcome Execute(const Parameters& parameters) override;
};

class EnableTraceCommand final : public DriverRequestCommand {
public:
    explicit EnableTraceCommand(std::wstring driverName);
};

class DisableTraceCommand final : public DriverRequestCommand {
public:
    explicit DisableTraceCommand(std::wstring driverName);
};

// Reads the mask of trace levels and enables the debug privilege before sending it.
class TraceLevelsCommand : public DriverRequestCommand {
public:
    using DriverRequestCommand::DriverRequestCommand;
    CommandOutcome Execute(const Parameters& parameters) override;
    virtual std::uint32_t SendLevels(DriverApiClient& client, std::uint32_t mask) const = 0;
};

class EnableTraceLevelsCommand final : public TraceLevelsCommand {
public:
    explicit EnableTraceLevelsCommand(std::wstring driverName);
    std::uint32_t SendLevels(DriverApiClient& client, std::uint32_t mask) const override;
};

class DisableTraceLevelsCommand final : public TraceLevelsCommand {
public:
    explicit DisableTraceLevelsCommand(std::wstring driverName);
    std::uint32_t SendLevels(DriverApiClient& client, std::uint32_t mask) const override;
};

// Creates the driver log folder, %ALLUSERSPROFILE%\Morvane\DriverLogs\, and asks the driver to
// trace into it.
class EnableTraceFileCommand final : public DriverRequestCommand {
public:
    explicit EnableTraceFileCommand(std::wstring driverName);
    CommandOutcome Execute(const Parameters& parameters) override;
};

class DisableTraceFileCommand final : public DriverRequestCommand {
public:
    explicit DisableTraceFileCommand(std::wstring driverName);
};

class EnableTraceDebuggerCommand final : public DriverRequestCommand {
public:
    explicit EnableTraceDebuggerCommand(std::wstring driverName);
};

class DisableTraceDebuggerCommand final : public DriverRequestCommand {
public:
    explicit DisableTraceDebuggerCommand(std::wstring driverName);
};

class EnableIoControlSehCommand final : public DriverRequestCommand {
public:
    explicit EnableIoControlSehCommand(std::wstring driverName);
};

class DisableIoControlSehCommand final : public DriverRequestCommand {
public:
    explicit DisableIoControlSehCommand(std::wstring driverName);
};

}  // namespace Morvane::Kernel::UserMode::CommandLine
