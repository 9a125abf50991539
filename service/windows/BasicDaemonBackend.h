#pragma once

// The generic base of a daemon's backend: keeps the service executor and the clock, and notes
// the running program's path (Windows form) and product version. Its own Start and Stop do
// nothing; a daemon's backend overrides them.
//
//   Service service(executor, std::make_unique<Common::Clock>(), ...);
//   service.ProgramPath();      // L"Z:\\opt\\tervalis\\tervalis_service"; empty when unreadable
//   service.ProductVersion();   // L"1.0.0.0", the build's version for the running program
//
// Stand-in: Windows finds the program through GetModuleHandleEx and GetModuleFileName; here the
// path is /proc/self/exe mapped through the volume table (Platform::Machine::OwnProgramPath).

#include "common/async/ExecutorInterface.h"
#include "common/time/ClockInterface.h"

#include <memory>
#include <optional>
#include <string>

namespace Morvane::Dravik::Application {

class BasicDaemonBackend {
public:
    BasicDaemonBackend(Async::ExecutorInterface& executor, std::unique_ptr<Common::ClockInterface> clock);
    virtual ~BasicDaemonBackend();
    BasicDaemonBackend(const BasicDaemonBackend&) = delete;
    BasicDaemonBackend& operator=(const BasicDaemonBackend&) = delete;

    virtual void Start() {}
    virtual void Stop() {}

    const std::optional<std::wstring>& ProgramPath() const noexcept { return programPath_; }
    const std::optional<std::wstring>& ProductVersion() const noexcept { return productVersion_; }

    // The product version of a program file; empty when a step fails (each step logs its own
    // warning).
    static std::optional<std::wstring> ReadModuleVersion(const std::wstring& path);

protected:
    Async::ExecutorInterface& Executor() noexcept { return executor_; }
    const Common::ClockInterface& Clock() const noexcept { return *clock_; }

private:
    Async::ExecutorInterface& executor_;
    std::unique_ptr<Common::ClockInterface> clock_;
    std::optional<std::wstring> programPath_;
    std::optional<std::wstring> productVersion_;
};

}  // namespace Morvane::Dravik::Application
