#include "platform/registry/detail/HiveStore.h"

#include "platform/errors/Win32Error.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextConversion.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::Registry::Detail {

namespace {

thread_local std::string storeProblem;
std::atomic<std::int64_t> writerLockTimeoutMs{30000};

std::uint32_t Problem(std::uint32_t status, std::string text)
{
    ReportStoreProblem(std::move(text));
    return status;
}

struct CachedHive {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    std::uint64_t generation = 0;
    std::shared_ptr<const Hive> hive;
};

std::mutex cacheMutex;
// A child forked while another thread reads the store (the service manager's supervisor reads it
// after a fork) does not inherit the cache's lock held.
[[maybe_unused]] const int cacheLockForkSafe = ::pthread_atfork([] { cacheMutex.lock(); }, [] { cacheMutex.unlock(); },
                                                                [] { cacheMutex.unlock(); });
std::map<std::string, CachedHive>& Cache()
{
    static auto* cache = new std::map<std::string, CachedHive>();  // lives as long as the process
    return *cache;
}

// Keeps the cache small when many machine roots come and go (tests make one each).
void TrimCache()
{
    if (Cache().size() > 64) {
        Cache().clear();
    }
}

bool SameFile(const CachedHive& cached, const struct stat& info, std::uint64_t generation)
{
    return cached.device == info.st_dev && cached.inode == info.st_ino && cached.size == info.st_size &&
           cached.modified.tv_sec == info.st_mtim.tv_sec && cached.modified.tv_nsec == info.st_mtim.tv_nsec &&
           cached.generation == generation;
}

std::uint32_t ReadAll(int fd, std::size_t size, std::vector<std::uint8_t>& out)
{
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Win32ErrorFromErrno(errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return Error::Success;
}

std::uint32_t WriteAll(int fd, const std::vector<std::uint8_t>& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Win32ErrorFromErrno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return Error::Success;
}

std::uint32_t ToRegistryError(std::uint32_t code)
{
    return code == Error::GenFailure ? Error::RegistryIoFailed : code;
}

// The store holds secrets (the settings key among them): its folder is 0700 and its files 0600.
// A folder or file left readable by others by an older version is narrowed by the first process
// that opens it and may (root, or its owner); another user's process only ever finds it closed.
// One that others can write is left as it is: it may have been written by another user, and the
// trust checks refuse it by its mode; narrowing it would hide that.
void NarrowToOwner(int fd, const struct stat& info) noexcept
{
    if ((info.st_mode & 022) != 0) {
        return;
    }
    if ((info.st_mode & 077) != 0 && (::geteuid() == 0 || info.st_uid == ::geteuid())) {
        ::fchmod(fd, info.st_mode & 07700);
    }
}

void NarrowFolder(const std::filesystem::path& folder) noexcept
{
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (fd.Valid() && ::fstat(fd.Get(), &info) == 0) {
        NarrowToOwner(fd.Get(), info);
    }
}

std::uint32_t LoadFromFile(const HiveLocation& location, std::shared_ptr<const Hive>& hive, CachedHive* entry)
{
    const std::string file = location.File().string();
    NarrowFolder(location.folder);
    // A hive is a regular file: a link is never followed (a dangling one would otherwise read as
    // an empty hive and be replaced on the next write), and a pipe must not block the reader.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            hive = std::make_shared<const Hive>();
            return Error::Success;
        }
        if (errno == ELOOP) {
            return Problem(Error::AccessDenied, "The registry hive " + file + " is a symbolic link; it is not followed.");
        }
        return ToRegistryError(Win32ErrorFromErrno(errno));
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        return ToRegistryError(Win32ErrorFromErrno(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return Problem(Error::BadDatabase, "The registry hive " + file + " is a folder, not a file.");
    }
    if (!S_ISREG(info.st_mode)) {
        return Problem(Error::BadDatabase, "The registry hive " + file + " is not a regular file.");
    }
    NarrowToOwner(fd.Get(), info);
    // Refused from its size alone: a file of gigabytes (a sparse one costs nothing on disk) is
    // never read into memory.
    if (static_cast<std::uint64_t>(info.st_size) > Limits::HiveBytes) {
        return Problem(Error::BadDatabase, "The registry hive " + file + " is " + std::to_string(info.st_size) +
                                               " bytes, more than the store's limit of " +
                                               std::to_string(Limits::HiveBytes) + " bytes.");
    }
    std::uint8_t generationBytes[8] = {};
    std::uint64_t generation = 0;
    if (::pread(fd.Get(), generationBytes, sizeof generationBytes, GenerationOffset) == sizeof generationBytes) {
        for (int i = 0; i < 8; ++i) {
            generation |= static_cast<std::uint64_t>(generationBytes[i]) << (8 * i);
        }
    }
    {
        std::lock_guard lock(cacheMutex);
        auto it = Cache().find(file);
        if (it != Cache().end() && SameFile(it->second, info, generation)) {
            hive = it->second.hive;
            return Error::Success;
        }
    }
    std::vector<std::uint8_t> image;
    if (const auto status = ReadAll(fd.Get(), static_cast<std::size_t>(info.st_size), image); status != Error::Success) {
        return ToRegistryError(status);
    }
    auto parsed = ParseHive(image.data(), image.size());
    if (!parsed) {
        return Problem(Error::BadDatabase, "The configuration registry database is corrupt. (" + file + ")");
    }
    auto shared = std::make_shared<const Hive>(std::move(*parsed));
    CachedHive cached{info.st_dev, info.st_ino, info.st_size, info.st_mtim, shared->generation, shared};
    {
        std::lock_guard lock(cacheMutex);
        TrimCache();
        Cache()[file] = cached;
    }
    if (entry != nullptr) {
        *entry = cached;
    }
    hive = std::move(shared);
    return Error::Success;
}

// Opens the lock file: never through a link, created 0600 and handed to the owner of the store
// folder; an existing one of that owner is narrowed to 0600, one of anybody else is refused.
std::uint32_t OpenWriterLock(const std::filesystem::path& folder, FileDescriptor& lock)
{
    const std::filesystem::path file = WriterLockFile(folder);
    struct stat store {};
    if (::stat(folder.c_str(), &store) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    bool created = false;
    for (;;) {
        lock.Reset(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (lock.Valid() || errno != ENOENT) {
            break;
        }
        lock.Reset(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (lock.Valid() || errno != EEXIST) {
            created = lock.Valid();
            break;
        }
    }
    if (!lock.Valid()) {
        const int error = errno;
        if (error == ELOOP) {
            return Problem(Error::AccessDenied, "The registry writers' lock " + file.string() +
                                                    " is a symbolic link; it is not followed.");
        }
        return Problem(Win32ErrorFromErrno(error), "The registry writers' lock " + file.string() +
                                                       " cannot be opened: " + std::strerror(error) + ".");
    }
    struct stat info {};
    if (::fstat(lock.Get(), &info) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return Problem(Error::AccessDenied, "The registry writers' lock " + file.string() + " is not a regular file.");
    }
    if (created && info.st_uid != store.st_uid && ::fchown(lock.Get(), store.st_uid, store.st_gid) == 0) {
        info.st_uid = store.st_uid;  // made by root in another user's store
    }
    if (info.st_uid != store.st_uid) {
        return Problem(Error::AccessDenied, "The registry writers' lock " + file.string() + " belongs to user " +
                                                std::to_string(info.st_uid) + ", not to the owner of the store (user " +
                                                std::to_string(store.st_uid) + ").");
    }
    if ((info.st_mode & 07777) != 0600 && ::fchmod(lock.Get(), 0600) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    return Error::Success;
}

// Holds the writers' lock of a registry folder (flock, so it also excludes other processes and
// other threads).
class WriterLock {
public:
    std::uint32_t Acquire(const std::filesystem::path& folder)
    {
        if (const auto status = OpenWriterLock(folder, fd_); status != Error::Success) {
            fd_.Reset();
            return status;
        }
        const auto deadline = std::chrono::steady_clock::now() + WriterLockTimeout();
        while (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EWOULDBLOCK) {
                return Win32ErrorFromErrno(errno);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                const auto seconds = std::chrono::duration<double>(WriterLockTimeout()).count();
                char shown[32];
                std::snprintf(shown, sizeof shown, "%g", seconds);
                return Problem(Error::Timeout, "The registry writers' lock " + WriterLockFile(folder).string() +
                                                   " was not released within " + shown + " seconds.");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Error::Success;
    }

private:
    FileDescriptor fd_;  // closing it releases the lock
};

std::atomic<std::uint64_t> temporaryCounter{0};

// Temporary files are ".<hive file>.tmp-<pid>-<counter>-<random>": the random part keeps a
// writer that got a dead writer's pid from meeting its file.
constexpr const char* TemporaryMark = ".tmp-";

std::string UniqueSuffix()
{
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        random = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    char text[96];
    std::snprintf(text, sizeof text, "%ld-%llu-%016llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(++temporaryCounter), static_cast<unsigned long long>(random));
    return text;
}

// Removes the temporary files of writers that died before renaming them. Called with the
// writers' lock held: no living writer has one then.
void RemoveDeadWritersFiles(const std::filesystem::path& folder)
{
    FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* listing = folderFd.Valid() ? ::fdopendir(folderFd.Get()) : nullptr;
    if (listing == nullptr) {
        return;
    }
    const int fd = folderFd.Release();  // owned by the listing now
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        const auto mark = name.find(std::string(".hive") + TemporaryMark);
        if (name.size() > 1 && name[0] == '.' && mark != std::string_view::npos) {
            ::unlinkat(fd, entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

}  // namespace

std::filesystem::path WriterLockFile(const std::filesystem::path& folder)
{
    return folder / ".writer.lock";
}

std::chrono::milliseconds WriterLockTimeout()
{
    return std::chrono::milliseconds(writerLockTimeoutMs.load());
}

std::chrono::milliseconds SetWriterLockTimeout(std::chrono::milliseconds timeout)
{
    return std::chrono::milliseconds(writerLockTimeoutMs.exchange(timeout.count()));
}

void ClearStoreProblem()
{
    storeProblem.clear();
}

void ReportStoreProblem(std::string text)
{
    storeProblem = std::move(text);
}

const std::string& StoreProblem()
{
    return storeProblem;
}

std::filesystem::path HiveLocation::File() const
{
    return folder / (Text::WideToUtf8(name) + ".hive");
}

std::uint32_t EnsureFolder(const std::filesystem::path& folder)
{
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? Error::Success : Error::PathNotFound;
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (const auto status = EnsureFolder(folder.parent_path()); status != Error::Success) {
            return status;
        }
    }
    if (::mkdir(folder.c_str(), 0755) != 0) {
        return errno == EEXIST ? Error::Success : Win32ErrorFromErrno(errno);
    }
    ::chmod(folder.c_str(), 0755);  // whatever the umask
    return Error::Success;
}

std::uint32_t EnsureStoreFolder(const std::filesystem::path& folder)
{
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (const auto status = EnsureFolder(folder.parent_path()); status != Error::Success) {
            return status;
        }
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return Error::PathNotFound;
    }
    NarrowFolder(folder);  // whatever the umask, or an older version, left
    return Error::Success;
}

std::uint32_t LoadHive(const HiveLocation& location, std::shared_ptr<const Hive>& hive)
{
    ClearStoreProblem();
    return LoadFromFile(location, hive, nullptr);
}

std::uint32_t ModifyHive(const HiveLocation& location, const std::function<std::uint32_t(Hive&)>& change)
{
    ClearStoreProblem();
    if (const auto status = EnsureStoreFolder(location.folder); status != Error::Success) {
        return status;
    }
    WriterLock lock;
    if (const auto status = lock.Acquire(location.folder); status != Error::Success) {
        return status;
    }
    std::shared_ptr<const Hive> current;
    if (const auto status = LoadFromFile(location, current, nullptr); status != Error::Success) {
        return status;  // a damaged file is left exactly as it is
    }
    Hive next = *current;
    if (const auto status = change(next); status != Error::Success) {
        return status == NothingChanged ? Error::Success : status;
    }
    next.generation = current->generation + 1;
    const std::vector<std::uint8_t> image = SerializeHive(next);
    // The last guard: an image that the reader would refuse never replaces a good one.
    if (image.size() > Limits::HiveBytes || !ParseHive(image.data(), image.size())) {
        return Error::InvalidParameter;
    }

    const std::filesystem::path target = location.File();
    RemoveDeadWritersFiles(location.folder);
    std::filesystem::path temporary;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 8 && !fd.Valid(); ++attempt) {
        temporary = location.folder / ("." + target.filename().string() + TemporaryMark + UniqueSuffix());
        fd.Reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid() && errno != EEXIST) {
            break;
        }
    }
    if (fd.Get() < 0) {
        return ToRegistryError(Win32ErrorFromErrno(errno));
    }
    std::uint32_t status = WriteAll(fd.Get(), image);
    if (status == Error::Success && ::fchmod(fd.Get(), 0600) != 0) {
        status = Win32ErrorFromErrno(errno);
    }
    if (status == Error::Success && ::fsync(fd.Get()) != 0) {
        status = Win32ErrorFromErrno(errno);
    }
    struct stat info {};
    if (status == Error::Success && ::fstat(fd.Get(), &info) != 0) {
        status = Win32ErrorFromErrno(errno);
    }
    if (::close(fd.Release()) != 0 && status == Error::Success) {
        status = Win32ErrorFromErrno(errno);
    }
    if (status == Error::Success && ::rename(temporary.c_str(), target.c_str()) != 0) {
        status = Win32ErrorFromErrno(errno);
    }
    if (status != Error::Success) {
        ::unlink(temporary.c_str());
        return ToRegistryError(status);
    }
    FileDescriptor folderFd(::open(location.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.Get() >= 0) {
        ::fsync(folderFd.Get());
    }
    auto shared = std::make_shared<const Hive>(std::move(next));
    std::lock_guard cacheLock(cacheMutex);
    TrimCache();
    Cache()[target.string()] = CachedHive{info.st_dev, info.st_ino, info.st_size, info.st_mtim, shared->generation, shared};
    return Error::Success;
}

}  // namespace Morvane::Platform::Registry::Detail
