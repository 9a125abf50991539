#include "kernel/win/vardeno/sim/TrustTable.h"

#include "platform/process/DriverProcessId.h"
#include "platform/paths/WindowsPath.h"

#include <optional>

namespace Morvane::Platform::DriverSim {

void TrustTable::SetProcess(std::uint64_t processId, std::uint32_t status)
{
    // Read before the lock is taken: the image it runs now, for a process never described; and
    // whether its image path lends it a white status now, for a white status.
    std::optional<FileIdentity> running;
    bool described = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = processes_.find(processId);
        described = found != processes_.end() && found->second.described;
    }
    if (!described) {
        running = RunningImageOf(processId);
    }
    bool lentByPath = false;
    if (IsWhiteListed(status)) {
        if (const auto process = OpenProcessById(processId)) {
            lentByPath = IsWhiteListed(ImagePathStatus(*process));
        }
    }
    std::lock_guard lock(mutex_);
    ProcessEntry& entry = processes_[processId];
    entry.status = status;
    entry.givenFor = entry.described ? entry.described : running;
    entry.lentByPath = lentByPath;
    for (const std::uint64_t forgotten : processBound_.Add(processId)) {
        processes_.erase(forgotten);
    }
}

void TrustTable::NoteDescribed(std::uint64_t processId, const FileIdentity& image)
{
    std::lock_guard lock(mutex_);
    processes_[processId].described = image;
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
    std::optional<FileIdentity> givenFor;
    bool lentByPath = false;
    bool imagesListed = false;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = processes_.find(processId); found != processes_.end()) {
            own = found->second.status;
            givenFor = found->second.givenFor;
            lentByPath = found->second.lentByPath;
        }
        imagesListed = !images_.empty();
    }
    if (!own) {
        if (!imagesListed) {
            return TrustStatus::kNotTrusted;
        }
        const auto process = OpenProcessById(processId);
        return process ? ImagePathStatus(*process) : TrustStatus::kNotTrusted;
    }
    if (*own == TrustStatus::kNotTrusted && !imagesListed) {
        return *own;  // whatever it runs, it is judged so
    }
    // Its own status holds while it runs the image it was given for: one stat and one /proc read.
    const auto running = RunningImageOf(processId);
    if (!running) {
        return *own;  // ended, or its image cannot be looked at
    }
    const bool execd = *running != givenFor;
    if (!imagesListed) {
        return execd ? TrustStatus::kNotTrusted : *own;
    }
    if (!execd && !IsWhiteListed(*own)) {
        return *own;
    }
    const auto process = OpenProcessById(processId);
    if (!process) {
        return *own;
    }
    if (execd) {
        // Given for the program it ran before an exec: it is judged as the one it runs now.
        return ImagePathStatus(*process);
    }
    // A white status of its own does not hold once the file at its image path is not its running
    // image, when the path lent it (white-listed when it was set, or now): the path lends nothing
    // once its file is not there, and taking the path off the list gives nothing back.
    const auto image = process->ImagePath();
    if (!image) {
        return *own;
    }
    const bool named = process->ImageIsFileAt(*image).value_or(false);
    return named || !(lentByPath || IsWhiteListed(ImageStatus(*image))) ? *own : TrustStatus::kNotTrusted;
}

std::uint32_t TrustTable::ImagePathStatus(const ProcessHandle& process) const
{
    // An image path's status holds only for the program that is the file at the path, not for one
    // run over it (another file mounted there in its own view) or whose file was deleted or
    // replaced while it runs.
    const auto image = process.ImagePath();
    return image && process.ImageIsFileAt(*image).value_or(false) ? ImageStatus(*image) : TrustStatus::kNotTrusted;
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
    std::vector<std::pair<std::uint64_t, std::uint32_t>> processes;
    for (const auto& [id, entry] : processes_) {
        if (entry.status) {
            processes.emplace_back(id, *entry.status);
        }
    }
    return TrustStates{std::move(processes),
                       {images_.begin(), images_.end()},
                       {connections_.begin(), connections_.end()}};
}

}  // namespace Morvane::Platform::DriverSim
