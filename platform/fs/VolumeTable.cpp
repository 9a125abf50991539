#include "platform/fs/VolumeTable.h"

#include "platform/MachineRoot.h"
#include "platform/errors/Win32Error.h"
#include "platform/registry/RegistryValues.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <cerrno>
#include <map>
#include <mutex>

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::Fs {

namespace {

std::wstring EntryKey(wchar_t letter)
{
    return std::wstring(VolumeTableKey) + L"\\" + std::wstring(1, letter);
}

// The table as last read, kept for as long as nothing in the registry's folder has changed: paths
// are mapped many times a second (the driver stand-in maps each path an operation names, several
// times), and each reading of the registry costs seven system calls. A change is seen through an
// inotify watch on the folder, set before the table is read: every hive is written by a rename
// into the folder (or, by anybody else, in place, removed, or given another mode), which the kernel
// queues on the watch before the call that made it returns, so a change that any process made
// before a look is seen by that look. A folder moved away, removed, or given another in its place
// (also by moving a folder above it) is seen by its identity (device and inode) at the path. An
// overflowing event queue counts as a change. Any event in the folder counts, the writers' lock and
// the temporary files of a write included. Without a folder (a machine whose registry has never
// been written) the table is the default one; where no watch can be set (the folder is a link, no
// inotify), the table is read every time.
class TableCache {
public:
    static TableCache& Instance()
    {
        static auto* cache = new TableCache();  // lives as long as the process
        return *cache;
    }

    // The table of the registry in the folder: the one kept, or read; without the folder, the
    // default one (no registry holds entries).
    std::vector<Volume> Get(const std::filesystem::path& folder, std::vector<Volume> (*read)(),
                            std::vector<Volume> (*defaults)())
    {
        bool watched = false;
        std::uint64_t reading = 0;
        {
            std::lock_guard guard(lock_);
            if (kept_ && folder == folder_ && Unchanged()) {
                return table_;
            }
            kept_ = false;
            watched = Watch(folder);
            if (!watched && errno == ENOENT) {
                return defaults();
            }
            reading = ++readings_;
        }
        // Read without the lock (the registry takes locks of its own); kept only when no other
        // reading began meanwhile, which would have dropped the events this one was to see.
        std::vector<Volume> table = read();
        std::lock_guard guard(lock_);
        if (watched && reading == readings_) {
            table_ = table;
            kept_ = true;
        }
        return table;
    }

private:
    static constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                             IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

    TableCache()
    {
        // A child made by fork shares the parent's inotify descriptor, and would take its events:
        // it forgets the table and watches with a descriptor of its own.
        ::pthread_atfork([] { Instance().lock_.lock(); }, [] { Instance().lock_.unlock(); },
                         [] {
                             TableCache& cache = Instance();
                             if (cache.inotify_ >= 0) {
                                 ::close(cache.inotify_);
                             }
                             cache.inotify_ = -1;
                             cache.watch_ = -1;
                             cache.kept_ = false;
                             cache.lock_.unlock();
                         });
    }

    // Whether the watched folder is still the one at its path and has seen no event since it was
    // watched. An event read here is gone: the caller watches again before it reads the table.
    bool Unchanged()
    {
        struct stat info {};
        if (::lstat(folder_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_) {
            return false;
        }
        alignas(inotify_event) char events[4096];
        return ::read(inotify_, events, sizeof events) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Watches the folder at the path from now on, its earlier watch and events dropped: false, with
    // errno set, when it cannot (ENOENT: no such folder; a link, no inotify).
    bool Watch(const std::filesystem::path& folder)
    {
        if (inotify_ < 0) {
            inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (inotify_ < 0) {
                return false;
            }
        }
        if (watch_ >= 0) {
            ::inotify_rm_watch(inotify_, watch_);  // gone already when its folder was removed
            watch_ = -1;
            alignas(inotify_event) char events[4096];
            while (::read(inotify_, events, sizeof events) > 0) {
            }
        }
        struct stat info {};
        watch_ = ::inotify_add_watch(inotify_, folder.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (watch_ < 0 || ::lstat(folder.c_str(), &info) != 0) {
            return false;
        }
        folder_ = folder;
        device_ = info.st_dev;
        inode_ = info.st_ino;
        return true;
    }

    std::mutex lock_;
    int inotify_ = -1;  // guarded by lock_, as are the fields below
    int watch_ = -1;
    std::filesystem::path folder_;  // the watched folder and its identity
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool kept_ = false;  // table_ is the table of the watched folder's registry
    std::vector<Volume> table_;
    std::uint64_t readings_ = 0;
};

std::map<wchar_t, Volume> DefaultEntries()
{
    std::map<wchar_t, Volume> table;
    table[L'C'] = Volume{L'C', L"\\Device\\HarddiskVolume2", MachineRoot() / "drives" / "C", std::nullopt};
    table[L'Z'] = Volume{L'Z', L"\\Device\\HarddiskVolume1", "/", std::nullopt};
    return table;
}

std::vector<Volume> Ordered(std::map<wchar_t, Volume> table)
{
    std::vector<Volume> volumes;
    for (auto& [letter, volume] : table) {
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

std::vector<Volume> DefaultTable()
{
    return Ordered(DefaultEntries());
}

std::vector<Volume> ReadTable()
{
    std::map<wchar_t, Volume> table = DefaultEntries();

    Registry::Key tableKey;
    if (Registry::OpenKey(Registry::LocalMachine(), VolumeTableKey, Registry::Access::Read, tableKey) == Error::Success) {
        std::wstring name;
        for (std::uint32_t index = 0; Registry::EnumKey(tableKey, index, name) == Error::Success; ++index) {
            if (name.size() != 1 || Text::ToUpper(name[0]) < L'A' || Text::ToUpper(name[0]) > L'Z') {
                continue;
            }
            Registry::Key entry;
            if (Registry::OpenKey(tableKey, name, Registry::Access::Read, entry) != Error::Success) {
                continue;
            }
            const wchar_t letter = Text::ToUpper(name[0]);
            const std::wstring native = Registry::GetString(entry, L"NativePath").value_or(L"");
            if (native.empty()) {
                table.erase(letter);
                continue;
            }
            const std::filesystem::path nativeRoot = Text::WideToUtf8(native);
            if (!nativeRoot.is_absolute()) {
                continue;
            }
            Volume volume;
            volume.letter = letter;
            volume.device = Registry::GetString(entry, L"Device").value_or(L"");
            volume.nativeRoot = nativeRoot.lexically_normal();
            volume.kind = Registry::GetDword(entry, L"Kind");
            table[letter] = std::move(volume);
        }
    }
    return Ordered(std::move(table));
}

}  // namespace

std::vector<Volume> Volumes()
{
    return TableCache::Instance().Get(Registry::StoreFolder(), ReadTable, DefaultTable);
}

std::optional<Volume> FindVolume(wchar_t letter)
{
    letter = Text::ToUpper(letter);
    for (auto& volume : Volumes()) {
        if (volume.letter == letter) {
            return volume;
        }
    }
    return std::nullopt;
}

std::optional<Volume> FindVolumeByDevice(std::wstring_view device)
{
    for (auto& volume : Volumes()) {
        if (!volume.device.empty() && Text::EqualsNoCase(volume.device, device)) {
            return volume;
        }
    }
    return std::nullopt;
}

std::uint32_t AddVolume(const Volume& volume)
{
    const wchar_t letter = Text::ToUpper(volume.letter);
    if (letter < L'A' || letter > L'Z' || !volume.nativeRoot.is_absolute()) {
        return Error::InvalidParameter;
    }
    Registry::Key entry;
    if (const auto status = Registry::CreateKey(Registry::LocalMachine(), EntryKey(letter), Registry::Access::AllAccess, entry);
        status != Error::Success) {
        return status;
    }
    std::uint32_t status = Registry::SetValue(entry, L"Device", Registry::ValueType::String, Registry::StringImage(volume.device));
    if (status == Error::Success) {
        status = Registry::SetValue(entry, L"NativePath", Registry::ValueType::String,
                                    Registry::StringImage(Text::Utf8ToWide(volume.nativeRoot.string())));
    }
    if (status == Error::Success) {
        status = volume.kind ? Registry::SetValue(entry, L"Kind", Registry::ValueType::Dword, Registry::DwordImage(*volume.kind))
                             : Registry::DeleteValue(entry, L"Kind");
        if (status == Error::FileNotFound) {
            status = Error::Success;
        }
    }
    return status;
}

std::uint32_t RemoveVolume(wchar_t letter)
{
    letter = Text::ToUpper(letter);
    // An entry with an empty native path hides the default of the letter too.
    return Registry::PutString(Registry::LocalMachine(), EntryKey(letter), L"NativePath", L"");
}

}  // namespace Morvane::Platform::Fs
