/*
 * Copies files aside before they change and puts them back, counting copies and bytes against the
 * session's limits. Take reads the file through one open descriptor, has its caller free room when
 * a limit would be passed, and fills in the Snapshot that WriteBack and Remove later work from.
 * The store keeps no list of its copies, only two totals, so whoever holds the Snapshots must hand
 * each back to Remove. Nothing here locks, so calls on one store must not overlap. The free
 * functions prepare the folder above all sessions and clear out folders left in it.
 */
#include "kernel/win/vardeno/sim/SnapshotStore.h"

#include "kernel/win/vardeno/sim/BeneathDrive.h"

#include "platform/MachineRoot.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/FileDescriptor.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Morvane::Platform::DriverSim {

namespace {

constexpr std::uint64_t kMegabyte = 1024 * 1024;

// The default argument is evaluated at each call, so it picks up errno as the last failing call
// left it; no other call may come between.
std::uint32_t ErrnoStatus(int error = errno)
{
    return Win32ErrorFromErrno(error);
}

// Six letters that make a temporary name unlikely to be taken.
std::string RandomSuffix()
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    ::arc4random_buf(bytes, sizeof bytes);
    std::string suffix;
    for (const unsigned char byte : bytes) {
        // Subtracting 1 leaves out the terminating zero, so the index runs from 0 to 35: a byte of
        // 100 gives 100 % 36 = 28, the character '2'.
        suffix.push_back(kLetters[byte % (sizeof kLetters - 1)]);
    }
    return suffix;
}

// Copies everything from one descriptor to the other; 0 or a Win32 error.
std::uint32_t CopyAll(int from, int to)
{
    // In the kernel when the file systems allow it; otherwise, from the first byte, through a
    // buffer.
    for (bool first = true;; first = false) {
        // With null offsets both descriptors' own positions advance, so each round goes on where
        // the last one stopped, up to 1 GiB at a time.
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
        if (copied > 0) {
            continue;
        }
        if (copied == 0) {
            return Error::Success;
        }
        if (errno == EINTR) {
            continue;
        }
        // Falling back is allowed only on the first call, while neither position has moved; later
        // the buffer loop would start in the middle.
        if (!first || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)) {
            return ErrnoStatus();
        }
        break;
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ErrnoStatus();
        }
        if (got == 0) {
            return Error::Success;
        }
        // A write may take less than it was given: with 65536 bytes read and 40000 written, the
        // next round writes the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return ErrnoStatus();
            }
            done += put;
        }
    }
}

// Whether the name is a session id as SessionIdText writes it: 8-4-4-4-12 hexadecimal digits.
bool IsSessionFolderName(const std::string& name)
{
    constexpr std::size_t kLength = 36;
    if (name.size() != kLength) {
        return false;
    }
    for (std::size_t i = 0; i < kLength; ++i) {
        // The groups put the dashes at 8, 13, 18 and 23: 8 + 4 + 4 + 4 + 12 digits and 4 dashes
        // make 36 characters.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name[i] != '-' : std::isxdigit(static_cast<unsigned char>(name[i])) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::filesystem::path SnapshotStoreRoot()
{
    return MachineRoot() / "driver_sim" / "snapshots";
}

std::uint32_t PrepareSnapshotStoreRoot()
{
    const std::filesystem::path root = SnapshotStoreRoot();
    // The parent comes first, since mkdir makes one level only.
    for (const std::filesystem::path& folder : {root.parent_path(), root}) {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return ErrnoStatus();
        }
        struct stat status {};
        // lstat looks at the entry itself, so a link to a folder fails the S_ISDIR test instead of
        // passing as its target.
        if (::lstat(folder.c_str(), &status) != 0) {
            return ErrnoStatus();
        }
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
            return Error::AccessDenied;  // a link or another user's folder in its place
        }
        // The umask can narrow the mode given to mkdir, and a folder that already existed may have
        // any mode.
        if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
            return ErrnoStatus();
        }
    }
    return Error::Success;
}

LeftSnapshots RemoveLeftSnapshotFolders(const std::set<std::string>& sessionsHeld)
{
    LeftSnapshots left;
    const std::filesystem::path root = SnapshotStoreRoot();
    struct stat status {};
    if (::lstat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        return left;  // none yet, or not ours: PrepareSnapshotStoreRoot refuses it
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const std::filesystem::path& folder = entry.path();
        // A link is no session's folder, whatever it is called, and is not followed.
        std::error_code kindError;
        if (!entry.is_directory(kindError) || entry.is_symlink(kindError) ||
            !IsSessionFolderName(folder.filename().string())) {
            left.others.push_back(folder);
            continue;
        }
        if (sessionsHeld.contains(folder.filename().string())) {
            continue;
        }
        std::uint64_t files = 0;
        std::error_code listError;
        // Counted before the removal, while the files can still be listed; only regular files
        // directly in the folder count.
        for (const auto& file : std::filesystem::directory_iterator(folder, listError)) {
            std::error_code fileError;
            files += file.is_regular_file(fileError) && !file.is_symlink(fileError) ? 1 : 0;
        }
        std::error_code removeError;
        std::filesystem::remove_all(folder, removeError);
        if (removeError) {
            left.notRemoved.emplace_back(folder, removeError.message());
            continue;
        }
        ++left.sessions;
        left.files += files;
    }
    return left;
}

SnapshotStore::SnapshotStore(std::filesystem::path folder, SnapshotLimits limits)
    : folder_(std::move(folder)), limits_(limits)
{
}

std::uint32_t SnapshotStore::Take(const DrivePath& file, Snapshot& snapshot, const MakeRoom& makeRoom)
{
    // Without blocking: a named pipe is refused below rather than waited on.
    FileDescriptor source(OpenBeneathDrive(file.driveRoot, file.native, O_RDONLY | O_NONBLOCK));
    if (!source.Valid()) {
        if (errno == ENOENT) {
            // A default Snapshot has existed false, which makes WriteBack delete whatever the
            // change creates here.
            snapshot = Snapshot{};
            return Error::Success;
        }
        return errno == ELOOP ? Error::AccessDenied : ErrnoStatus();
    }
    struct stat status {};
    // Asked of the open descriptor, not the path, so the kind, size and mode belong to the very
    // file that is copied.
    if (::fstat(source.Get(), &status) != 0) {
        return ErrnoStatus();
    }
    if (!S_ISREG(status.st_mode)) {
        return Error::AccessDenied;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // Answers Success with no copy path and leaves both totals alone, so the change goes ahead and
    // Remove has nothing to free.
    const auto uncopied = [&](Snapshot::Uncopied why) {
        snapshot = Snapshot{true, {}, size, static_cast<std::uint32_t>(status.st_mode & 07777)};
        snapshot.uncopied = why;
        return Error::Success;
    };
    const std::uint64_t storage = limits_.storageSizeMb * kMegabyte;
    // Tested before any room is made, so that a file that can never fit costs no other copy its
    // place. A file of exactly the limit passes: 307 MB is 321912832 bytes.
    if (size > std::uint64_t{limits_.maxFileSizeMb} * kMegabyte || size > storage) {
        return uncopied(Snapshot::Uncopied::TooLarge);
    }
    // Both totals are read again each round, so makeRoom must let copies go through Remove, which
    // lowers them. With maxFiles 1000 and 1000 copies held, 1001 > 1000 asks for Files, which is
    // also the limit named when both are passed.
    while (count_ + 1 > limits_.maxFiles || bytesUsed_ + size > storage) {
        if (!makeRoom || !makeRoom(count_ + 1 > limits_.maxFiles ? Limit::Files : Limit::Bytes)) {
            return uncopied(Snapshot::Uncopied::NoRoom);
        }
    }

    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) {
        return ErrnoStatus(error.value());
    }
    ::chmod(folder_.c_str(), 0700);
    // Numbers are not reused, even after a failed copy, so O_EXCL does not meet an earlier copy's
    // name.
    const std::filesystem::path copy = folder_ / (std::to_string(nextNumber_++) + ".snapshot");
    FileDescriptor target(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.Valid()) {
        return ErrnoStatus();
    }
    // Not flushed to the disk: a snapshot is known only to the session that holds it in
    // memory, so a machine that goes down loses its record with it and a flushed copy would
    // serve nobody; flushing each one cost a first change tens to hundreds of milliseconds on a
    // busy disk. A restoration flushes what it writes back (WriteBack).
    const std::uint32_t status32 = CopyAll(source.Get(), target.Get());
    if (status32 != Error::Success) {
        ::unlink(copy.c_str());
        return status32;
    }
    snapshot = Snapshot{true, copy, size, static_cast<std::uint32_t>(status.st_mode & 07777)};
    // Counted only once the copy is complete, and by the size in the Snapshot, which is what
    // Remove subtracts.
    ++count_;
    bytesUsed_ += size;
    return Error::Success;
}

std::uint32_t SnapshotStore::WriteBack(const Snapshot& snapshot, const DrivePath& file) const
{
    if (!snapshot.CanWriteBack()) {
        return Error::FileNotFound;
    }
    if (!snapshot.existed) {
        const auto parent = OpenParentBeneathDrive(file.driveRoot, file.native);
        if (!parent) {
            // With the folder gone the file is absent already, which is the state wanted.
            return errno == ENOENT ? Error::Success : ErrnoStatus();
        }
        if (::unlinkat(parent->folder.Get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
            return ErrnoStatus();
        }
        return Error::Success;
    }
    FileDescriptor source(::open(snapshot.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.Valid()) {
        return ErrnoStatus();
    }
    const auto parent = OpenParentBeneathDrive(file.driveRoot, file.native, true);
    if (!parent) {
        return ErrnoStatus();
    }
    std::string temporary;
    FileDescriptor target;
    // Only a name already taken is worth another try; other errors end the restore at once.
    for (int attempt = 0; attempt < 100 && !target.Valid(); ++attempt) {
        temporary = "." + parent->name + ".restore-" + RandomSuffix();
        target = FileDescriptor(
            ::openat(parent->folder.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!target.Valid() && errno != EEXIST) {
            return ErrnoStatus();
        }
    }
    if (!target.Valid()) {
        return ErrnoStatus();
    }
    std::uint32_t status = CopyAll(source.Get(), target.Get());
    // Set after the bytes are written, since a write can clear set-user-id bits, and on the
    // descriptor, so the umask plays no part.
    if (status == Error::Success && ::fchmod(target.Get(), snapshot.mode) != 0) {
        status = ErrnoStatus();
    }
    // Flushed before the rename, so that after a crash the file's name does not lead to content
    // that never reached the disk.
    if (status == Error::Success && ::fsync(target.Get()) != 0) {
        status = ErrnoStatus();
    }
    // Both names lie in the same folder, so the rename replaces the file in one step: a reader
    // sees the old content or the whole restored one.
    if (status == Error::Success &&
        ::renameat(parent->folder.Get(), temporary.c_str(), parent->folder.Get(), parent->name.c_str()) != 0) {
        status = ErrnoStatus();
    }
    // Each step above is skipped once one has failed, so the file at the real name is still
    // untouched here and only the temporary one has to go.
    if (status != Error::Success) {
        ::unlinkat(parent->folder.Get(), temporary.c_str(), 0);
    }
    return status;
}

// Call it once for each Snapshot: a copy already missing counts as removed, so a second call would
// lower the totals again. When the unlink fails otherwise, the copy still takes up room and stays
// counted.
void SnapshotStore::Remove(const Snapshot& snapshot)
{
    if (!snapshot.HoldsCopy()) {
        return;
    }
    if (::unlink(snapshot.copy.c_str()) == 0 || errno == ENOENT) {
        // Held at zero because the totals are unsigned and would wrap to a huge value, leaving the
        // store full for good.
        count_ = count_ > 0 ? count_ - 1 : 0;
        bytesUsed_ = bytesUsed_ >= snapshot.size ? bytesUsed_ - snapshot.size : 0;
    }
}

// The numbering goes on from where it was, so a Snapshot taken earlier cannot name a copy taken
// later. Take makes the folder again when it next needs it.
void SnapshotStore::RemoveAll()
{
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
    count_ = 0;
    bytesUsed_ = 0;
}

}  // namespace Morvane::Platform::DriverSim
