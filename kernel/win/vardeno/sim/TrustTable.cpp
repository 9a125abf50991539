#include "kernel/win/vardeno/sim/TrustTable.h"

#include "platform/process/DriverProcessId.h"
#include "platform/paths/WindowsPath.h"

namespace Morvane::Platform::DriverSim {

void TrustTable::SetProcess(std::uint64_t processId, std::uint32_t status)
{
    std::lock_guard lock(mutex_);
    processes_[processId] = status;
    for (const std::uint64_t forgotten : processBound_.Add(processId)) {
        processes_.erase(forgotten);
    }
}

void TrustTable::SetImage(std::wstring_view imagePath, std::uint32_t status)
{
    std::lock_guard lock(mutex_);
    images_[Paths::FoldCase(imagePath)] = status;
}

void TrustTable::SetConnection(std::uint64_t connectionId, std::uint32_t status)
{
    std::lock_guard lock(mutex_);
    connections_[connectionId] = status;
}

std::uint32_t TrustTable::ProcessStatus(std::uint64_t processId) const
{
    {
        std::lock_guard lock(mutex_);
        if (const auto found = processes_.find(processId); found != processes_.end()) {
            return found->second;
        }
        if (images_.empty()) {
            return TrustStatus::kNotTrusted;
        }
    }
    // An image file's status holds for the processes it runs, not for one whose file was deleted
    // or replaced: what lies at its path now is another file.
    const auto process = OpenProcessById(processId);
    const auto image = process && !process->ImageDeleted().value_or(true) ? process->ImagePath() : std::nullopt;
    return image ? ImageStatus(*image) : TrustStatus::kNotTrusted;
}

std::uint32_t TrustTable::ImageStatus(std::wstring_view imagePath) const
{
    std::lock_guard lock(mutex_);
    const auto found = images_.find(Paths::FoldCase(imagePath));
    return found == images_.end() ? TrustStatus::kNotTrusted : found->second;
}

std::uint32_t TrustTable::ConnectionStatus(std::uint64_t connectionId) const
{
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(connectionId);
    return found == connections_.end() ? TrustStatus::kNotTrusted : found->second;
}

bool TrustTable::IsTrusted(const Actor& actor) const
{
    return IsWhiteListed(actor.kind == Actor::Kind::Process ? ProcessStatus(actor.id) : ConnectionStatus(actor.id));
}

TrustStates TrustTable::States() const
{
    std::lock_guard lock(mutex_);
    return TrustStates{{processes_.begin(), processes_.end()},
                       {images_.begin(), images_.end()},
                       {connections_.begin(), connections_.end()}};
}

}  // namespace Morvane::Platform::DriverSim
