/*
 * Looks up the running program's path once at construction and derives its product version from
 * that file's version block.
 */
#include "service/windows/BasicDaemonBackend.h"

#include "common/process/FileVersion.h"
#include "platform/machine/MachineFacts.h"

namespace Morvane::Dravik::Application {

BasicDaemonBackend::BasicDaemonBackend(Async::ExecutorInterface& executor, std::unique_ptr<Common::ClockInterface> clock)
    : executor_(executor), clock_(std::move(clock)), programPath_(Platform::Machine::OwnProgramPath())
{
    // Without a path there is no file to read, so the version stays empty too.
    if (programPath_) {
        productVersion_ = ReadModuleVersion(*programPath_);
    }
}

BasicDaemonBackend::~BasicDaemonBackend() = default;

std::optional<std::wstring> BasicDaemonBackend::ReadModuleVersion(const std::wstring& path)
{
    const auto block = Common::Windows::GetFileVersionInfoBlock(path);
    // The root pointer is obtained from block, so block stays a local until the version is
    // formatted.
    const auto* root = Common::Windows::GetFileVersionRootBlock(path, block);
    auto version = Common::Windows::FormatProductVersion(root);
    if (!version) {
        return std::nullopt;
    }
    return std::move(*version);
}

}  // namespace Morvane::Dravik::Application
