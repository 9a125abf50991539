#include "platform/filter_port/DosName.h"

#include "platform/MachineRoot.h"
#include "platform/errors/Win32Error.h"
#include "platform/filter_port/PortStatus.h"
#include "platform/fs/VolumeTable.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Event.h"
#include "platform/text/CaseFolding.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace Morvane::Platform::FilterPort {

namespace {

// The volume table as last read, kept until the machine's registry changes (or the machine root
// does): a driver's clients ask for a DOS name with nearly every notification. The change
// notification arrives from the registry's watcher thread, so a change becomes visible to this
// cache shortly after it is written.
class VolumeCache {
public:
    std::optional<wchar_t> LetterOf(std::wstring_view device)
    {
        std::lock_guard guard(lock_);
        Refresh();
        for (const Fs::Volume& volume : volumes_) {
            if (!volume.device.empty() && Text::EqualsNoCase(volume.device, device)) {
                return volume.letter;
            }
        }
        return std::nullopt;
    }

private:
    void Refresh()
    {
        std::filesystem::path root = MachineRoot();
        if (changed_ && !changed_->IsSet() && root == root_) {
            return;
        }
        // Armed before reading, so that a change made meanwhile is not missed.
        auto changed = std::make_shared<Sync::Event>();
        const bool watched = Registry::NotifyChange(Registry::LocalMachine(), true,
                                                    Registry::NotifyFilter::Name | Registry::NotifyFilter::LastSet,
                                                    changed) == Error::Success;
        volumes_ = Fs::Volumes();
        root_ = std::move(root);
        changed_ = watched ? std::move(changed) : nullptr;
    }

    std::mutex lock_;
    std::filesystem::path root_;
    std::shared_ptr<Sync::Event> changed_;  // null: read the table again next time
    std::vector<Fs::Volume> volumes_;
};

}  // namespace

std::uint32_t GetDosName(std::wstring_view volumeName, std::wstring& dosName)
{
    static VolumeCache cache;
    dosName.clear();
    const auto letter = cache.LetterOf(volumeName);
    if (!letter) {
        return PortStatusFromWin32(Error::FileNotFound);
    }
    dosName = std::wstring(1, *letter) + L":";
    return kPortOk;
}

}  // namespace Morvane::Platform::FilterPort
