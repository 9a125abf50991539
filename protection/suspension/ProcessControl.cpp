#include "protection/suspension/ProcessControl.h"

#include "platform/process/ProcessHandle.h"

namespace Morvane::Dravik::Tervalis::Protection {

namespace {

class ControlledProcess final : public ControlledProcessInterface {
public:
    explicit ControlledProcess(Platform::ProcessHandle handle) : handle_(std::move(handle)) {}

    bool Suspend() override { return handle_.Suspend(); }
    bool Resume() override { return handle_.Resume(); }
    bool Terminate() override { return handle_.Terminate(); }
    bool WaitForExit(std::chrono::milliseconds timeout) override { return handle_.WaitForExit(timeout); }

private:
    Platform::ProcessHandle handle_;
};

}  // namespace

std::unique_ptr<ControlledProcessInterface> ProcessControl::Open(std::uint32_t pid)
{
    auto handle = Platform::ProcessHandle::Open(pid);
    if (!handle) {
        return nullptr;
    }
    return std::make_unique<ControlledProcess>(std::move(*handle));
}

}  // namespace Morvane::Dravik::Tervalis::Protection
