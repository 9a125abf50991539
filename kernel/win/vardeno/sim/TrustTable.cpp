#include "kernel/win/vardeno/sim/TrustTable.h"

#include "platform/process/DriverProcessId.h"
#include "platform/paths/WindowsPath.h"

#include <optional>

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
    std::optional<std::uint32_t> own;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = processes_.find(processId); found != processes_.end()) {
            own = found->second;
        }
        if (images_.empty()) {
            return own.value_or(TrustStatus::kNotTrusted);
        }
    }
    if (own && !IsWhiteListed(*own)) {
        return *own;
    }
    // An image path's status holds only for the program that is the file at the path, not for one
    // run over it (another file mounted there in its own view) or whose file was deleted or
    // replaced while it runs. So does a white status of the process's own while its image path is
    // white-listed: the path lent it at its start, and lends nothing once its file is not there.
    const auto process = OpenProcessById(processId);
    const auto image = process ? process->ImagePath() : std::nullopt;
    if (!image) {
        return own.value_or(TrustStatus::kNotTrusted);
    }
    const bool named = process->ImageIsFileAt(*image).value_or(false);
    if (own) {
        return named || !IsWhiteListed(ImageStatus(*image)) ? *own : TrustStatus::kNotTrusted;
    }
    return named ? ImageStatus(*image) : TrustStatus::kNotTrusted;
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
