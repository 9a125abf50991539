/*
 * Carries out an actor's file and folder operations on the native files and tells the sessions
 * that watch them. The file calls build a FileChange and pass through ChangeFileAt to ChangeFile;
 * folder operations go through PlayFolderActivity. Both check, change the disk and prepare one
 * Delivery per watching session inside SessionTable::WithAll. For a file, snapshots and the bytes
 * about to be lost are taken before the change, and records are added after it. Deliver sends the
 * notices once WithAll has returned; a notice that joins a session's queue is reported to the
 * caller in the result instead.
 */
#include "kernel/win/vardeno/sim/FileActivityTracker.h"
#include "kernel/win/vardeno/sim/BeneathDrive.h"

#include "kernel/win/vardeno/sim/DrivePath.h"
#include "kernel/win/vardeno/sim/FileRestorer.h"
#include "kernel/win/vardeno/sim/OperationFlags.h"
#include "kernel/win/vardeno/sim/RetainedProcessRecords.h"
#include "kernel/win/vardeno/sim/SessionTable.h"
#include "kernel/win/vardeno/sim/TrustTable.h"
#include "kernel/win/vardeno/sim/WatchLists.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvane::Platform::DriverSim {

namespace Api = Kernel::Vardeno::Driver::Api;

// A notification for one session's connection, with the bytes its ranges point into.
struct FileActivityTracker::Delivery {
    ConnectionKey connection;
    Api::Notification notification;
    // Shared ownership keeps the bytes at one address while the delivery is moved or its notice is
    // put in a session's queue, so that the ranges stay valid.
    std::vector<std::shared_ptr<const std::vector<std::byte>>> buffers;
};

// One file operation in the form that ChangeFile works on. The data span owns no bytes and details
// points at the caller's FileActivity, so both have to outlive the call.
struct FileActivityTracker::FileChange {
    enum class Kind { Create, Read, Write, Overwrite, Truncate, Delete, Rename, Replace, MappedWrite };
    Kind kind = Kind::Read;
    DrivePath file;
    // Has to be set for these two kinds: PerformChange and the building of the notice dereference
    // it without a check.
    std::optional<DrivePath> newFile;  // Rename; Replace: the source
    std::uint64_t offset = 0;          // Write, MappedWrite
    std::span<const std::byte> data;   // Create, Write, MappedWrite, Overwrite
    std::uint64_t newSize = 0;         // Truncate
    // Null for plain calls such as WriteFile; ChangeFile then works with a default FileActivity.
    const FileActivity* details = nullptr;  // flags and types beyond the defaults, when played

    bool ChangesContent() const noexcept { return kind != Kind::Read; }
    // Whether it writes into the file it names, rather than creating, removing or moving one.
    bool WritesInPlace() const noexcept
    {
        return kind == Kind::Write || kind == Kind::MappedWrite || kind == Kind::Overwrite || kind == Kind::Truncate;
    }
};

namespace {

inline constexpr std::uint32_t kNotSameDevice = 17;  // ERROR_NOT_SAME_DEVICE


// Writes the whole span, going on after a partial write: if 4 of 10 bytes at offset 100 are taken,
// the next call writes 6 bytes at 104. An interrupted call is repeated. Another error ends the
// loop, and what was written until then stays in the file. An empty span succeeds without a system
// call.
std::uint32_t WriteAll(int fd, std::span<const std::byte> data, std::uint64_t offset)
{
    while (!data.empty()) {
        const ssize_t written = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Win32ErrorFromErrno(errno);
        }
        data = data.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return Error::Success;
}

// Opens a regular file beneath its drive's folder without blocking (a named pipe put in its
// place would wait for a peer) and without following a link: the descriptor, or -1 with errno
// set (EACCES for anything but a regular file).
int OpenRegularFile(const DrivePath& file, int flags)
{
    const int fd = OpenBeneathDrive(file.driveRoot, file.native, flags | O_NONBLOCK);
    if (fd < 0) {
        return fd;
    }
    struct stat status {};
    // The type is read from the open descriptor, not from the path, so the file judged is the one
    // returned, even if the name is given to another file meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        // Saved before the close, which can set errno itself; callers turn errno into their
        // result.
        const int error = S_ISREG(status.st_mode) ? errno : EACCES;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Up to the data area's size of the file's bytes from the offset, read from the descriptor
// when it is open, else from the file opened for it.
std::shared_ptr<const std::vector<std::byte>> ReadHead(const DrivePath& file, const FileDescriptor& opened,
                                                       std::uint64_t offset, std::uint64_t size)
{
    // Caps the copy, not the reported length: ChangeFile puts the full size of the range beside
    // these bytes.
    auto bytes = std::make_shared<std::vector<std::byte>>(std::min<std::uint64_t>(size, Api::kDataAreaSize));
    if (bytes->empty()) {
        return bytes;
    }
    // Holds a file opened just for this read; a descriptor passed in stays with the caller.
    FileDescriptor own;
    if (!opened.Valid()) {
        own.Reset(OpenRegularFile(file, O_RDONLY));
    }
    const int fd = opened.Valid() ? opened.Get() : own.Get();
    std::size_t got = 0;
    // An error or the end of the file ends the loop, and the buffer is then cut to what was read.
    // A file that cannot be opened therefore gives an empty buffer and does not stop the change.
    while (fd >= 0 && got < bytes->size()) {
        const ssize_t n = ::pread(fd, bytes->data() + got, bytes->size() - got, static_cast<off_t>(offset + got));
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes->resize(got);
    return bytes;
}

std::uint32_t ClampSize(std::uint64_t size)
{
    // 5 GiB becomes 4294967295, where a plain cast would wrap it to 1 GiB.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

// The part of [begin, end) of the file's earlier content that the mask watches.
struct PastRange {
    std::uint64_t offset = 0;
    // 0 when nothing watched is lost; the offset is 0 then as well.
    std::uint64_t size = 0;
};

// The fields every file notification of an actor carries.
template <class Notification>
Notification AboutActor(Notification notification, const DrivePath& file, const Actor& actor, std::uint32_t flags)
{
    notification.volumeName = file.volumeName;
    // Notification types differ in their members, and the choice is made at compile time. A type
    // with a modifier gets the actor's kind and id; another gets the id alone, as its processId.
    if constexpr (requires { notification.modifier; }) {
        notification.modifier = static_cast<std::uint32_t>(actor.kind);
        notification.id = actor.id;
    } else {
        notification.processId = actor.id;
    }
    notification.operationFlags = flags;
    // A type without a path member, one that names its files in other fields, is left for the
    // caller to complete.
    if constexpr (requires { notification.path; }) {
        notification.path = file.pathOnVolume;
    }
    return notification;
}

// Intersects the bytes a change destroys, the range the mask watches and the bytes the file held.
// A rangeSize of 0 watches from rangeStart without an end. With a mask of 50 bytes at 100, a write
// over [120, 200) and an old size of 140, from is 120 and to is min(200, 150, 140) = 140, so the
// result is 20 bytes at 120. A write that begins at or past the old end gives an empty range.
PastRange WatchedPart(const FileMaskRecord& mask, std::uint64_t begin, std::uint64_t end, std::uint64_t oldSize)
{
    const std::uint64_t watchEnd =
        mask.rangeSize == 0 ? std::numeric_limits<std::uint64_t>::max() : mask.rangeStart + mask.rangeSize;
    const std::uint64_t from = std::max(begin, mask.rangeStart);
    const std::uint64_t to = std::min({end, watchEnd, oldSize});
    return from < to ? PastRange{from, to - from} : PastRange{};
}

}  // namespace

FileActivityTracker::FileActivityTracker(SessionTable& sessions, const TrustTable& trust,
                                         const InjectedThreadTable& injectedThreads, RetainedProcessRecords& retained,
                                         SessionNotifierInterface& notifier)
    : sessions_(sessions), trust_(trust), injectedThreads_(injectedThreads), retained_(retained), notifier_(notifier)
{
}

// Makes the change on the disk and returns a Win32 error code; it does not touch the sessions.
// ChangeFile passes an open descriptor for a watched change in place, and without a valid one the
// file is opened here. The failing system calls leave their reason in errno, so failed() has to
// run before anything else can set it.
std::uint32_t FileActivityTracker::PerformChange(const FileChange& change, FileDescriptor opened)
{
    using ChangeKind = FileChange::Kind;
    const DrivePath& file = change.file;
    const auto failed = [] { return Win32ErrorFromErrno(errno); };
    // Moves the passed descriptor out, so it can serve just once per change.
    const auto openForWriting = [&] {
        return opened.Valid() ? std::move(opened) : FileDescriptor(OpenRegularFile(file, O_WRONLY));
    };
    switch (change.kind) {
    case ChangeKind::Read:
        return Error::Success;
    case ChangeKind::Create: {
        // O_EXCL makes the creation fail if the name was taken after ChangeFile looked for it, so
        // no existing content is written over.
        FileDescriptor fd(OpenBeneathDrive(file.driveRoot, file.native, O_WRONLY | O_CREAT | O_EXCL, 0644));
        return fd.Valid() ? WriteAll(fd.Get(), change.data, 0) : failed();
    }
    case ChangeKind::Write:
    case ChangeKind::MappedWrite:
    case ChangeKind::Overwrite: {
        const FileDescriptor fd = openForWriting();
        if (!fd.Valid()) {
            return failed();
        }
        // Emptying the file first leaves no tail of the old content when the new one is shorter.
        // Plain and mapped writes keep the bytes outside their range.
        if (change.kind == ChangeKind::Overwrite && ::ftruncate(fd.Get(), 0) != 0) {
            return failed();
        }
        return WriteAll(fd.Get(), change.data, change.kind == ChangeKind::Overwrite ? 0 : change.offset);
    }
    case ChangeKind::Truncate: {
        const FileDescriptor fd = openForWriting();
        if (!fd.Valid() || ::ftruncate(fd.Get(), static_cast<off_t>(change.newSize)) != 0) {
            return failed();
        }
        return Error::Success;
    }
    case ChangeKind::Delete: {
        // The name is removed within the opened parent folder, so moving a folder above it after
        // the open does not lead the removal elsewhere. unlinkat takes away the name itself and
        // does not follow a link.
        const auto parent = OpenParentBeneathDrive(file.driveRoot, file.native);
        return parent && ::unlinkat(parent->folder.Get(), parent->name.c_str(), 0) == 0 ? Error::Success : failed();
    }
    case ChangeKind::Rename:
    case ChangeKind::Replace: {
        const auto from = OpenParentBeneathDrive(file.driveRoot, file.native);
        // The second folder is opened only if the first one was, so errno still belongs to the
        // open that failed.
        const auto to = from ? OpenParentBeneathDrive(change.newFile->driveRoot, change.newFile->native) : std::nullopt;
        if (!from || !to) {
            return failed();
        }
        // A rename moves the file to the new name; a replace moves the other file onto this one.
        const int done = change.kind == ChangeKind::Rename
                             ? ::renameat2(from->folder.Get(), from->name.c_str(), to->folder.Get(), to->name.c_str(),
                                           RENAME_NOREPLACE)
                             : ::renameat(to->folder.Get(), to->name.c_str(), from->folder.Get(), from->name.c_str());
        // RENAME_NOREPLACE refuses a new name that appeared since ChangeFile looked, while the
        // replace relies on renameat putting the source in the destination's place in one step.
        return done == 0 ? Error::Success : failed();
    }
    }
    // Reached only with a value outside the enumeration, since the named kinds return above.
    return Error::InvalidFunction;
}

namespace {

// The folded paths of the actor's records, made again from the records whenever they were
// dropped (a clean-up or a failed change removes an actor's records all at once).
std::unordered_set<std::wstring>& RecordedPaths(DriverSession& session, const Actor& actor)
{
    // Both lookups create an empty entry for an actor that has none. ChangeFile erases such
    // entries again if the change adds no record.
    const std::vector<ModifiedFileRecord>& files = session.modifiedFiles[actor];
    std::unordered_set<std::wstring>& paths = session.modifiedPaths[actor];
    // The count alone shows that the set is out of date. This holds as long as records have
    // distinct paths and code that adds a record inserts its path too, as ChangeFile does.
    if (paths.size() != files.size()) {
        paths.clear();
        for (const ModifiedFileRecord& record : files) {
            paths.insert(RecordKey(record.dosPath));
        }
    }
    return paths;
}

}  // namespace

ActivityResult FileActivityTracker::ChangeFileAt(const Actor& actor, std::wstring_view path, FileChange change)
{
    // Callers leave change.file empty and it is filled in here, before the session table is
    // entered. A path that cannot be resolved ends the call with no reply and no queued session.
    auto file = ResolveDrivePath(path);
    if (!file) {
        return {Error::PathNotFound, 0, {}};
    }
    change.file = std::move(*file);
    return ChangeFile(actor, change);
}

ActivityResult FileActivityTracker::CreateFile(const Actor& actor, std::wstring_view path, std::span<const std::byte> content)
{
    return ChangeFileAt(actor, path, FileChange{FileChange::Kind::Create, {}, std::nullopt, 0, content, 0});
}

// Hands no bytes back: PerformChange does nothing for a read, and the call serves to notify the
// watching sessions. The path still has to name an existing regular file.
ActivityResult FileActivityTracker::ReadFile(const Actor& actor, std::wstring_view path)
{
    return ChangeFileAt(actor, path, FileChange{FileChange::Kind::Read, {}, std::nullopt, 0, {}, 0});
}

ActivityResult FileActivityTracker::WriteFile(const Actor& actor, std::wstring_view path, std::uint64_t offset,
                                        std::span<const std::byte> data)
{
    return ChangeFileAt(actor, path, FileChange{FileChange::Kind::Write, {}, std::nullopt, offset, data, 0});
}

// Needs an existing file, unlike CreateFile, and counts the whole old content as destroyed, unlike
// WriteFile at offset 0.
ActivityResult FileActivityTracker::OverwriteFile(const Actor& actor, std::wstring_view path,
                                            std::span<const std::byte> content)
{
    return ChangeFileAt(actor, path, FileChange{FileChange::Kind::Overwrite, {}, std::nullopt, 0, content, 0});
}

// A newSize above the present size makes the file longer, filled with zero bytes. Nothing is lost
// then: the destroyed range begins past the old end, and WatchedPart returns an empty one.
ActivityResult FileActivityTracker::TruncateFile(const Actor& actor, std::wstring_view path, std::uint64_t newSize)
{
    return ChangeFileAt(actor, path, FileChange{FileChange::Kind::Truncate, {}, std::nullopt, 0, {}, newSize});
}

ActivityResult FileActivityTracker::DeleteFile(const Actor& actor, std::wstring_view path)
{
    return ChangeFileAt(actor, path, FileChange{FileChange::Kind::Delete, {}, std::nullopt, 0, {}, 0});
}

ActivityResult FileActivityTracker::RenameFile(const Actor& actor, std::wstring_view oldPath, std::wstring_view newPath)
{
    auto newFile = ResolveDrivePath(newPath);
    if (!newFile) {
        return {Error::PathNotFound, 0, {}};
    }
    return ChangeFileAt(actor, oldPath, FileChange{FileChange::Kind::Rename, {}, std::move(newFile), 0, {}, 0});
}

ActivityResult FileActivityTracker::PlayFileActivity(const Actor& actor, const FileActivity& activity)
{
    using Kind = FileActivity::Kind;
    // Indexed by the value of FileActivity::Kind, so the order here has to follow that
    // enumeration. FileChange::Kind is ordered differently: MappedWrite stands fourth here and
    // last there, so a plain cast between the two would pick wrong kinds.
    static constexpr FileChange::Kind kinds[] = {
        FileChange::Kind::Create,   FileChange::Kind::Read,   FileChange::Kind::Write,
        FileChange::Kind::MappedWrite, FileChange::Kind::Overwrite, FileChange::Kind::Truncate,
        FileChange::Kind::Delete,   FileChange::Kind::Rename, FileChange::Kind::Replace};
    // The change keeps a pointer to activity, which stays valid because ChangeFile is done before
    // this function returns.
    FileChange change{kinds[static_cast<int>(activity.kind)], {}, std::nullopt, activity.offset, activity.data,
                      activity.newSize, &activity};
    if (activity.kind == Kind::Rename || activity.kind == Kind::Replace) {
        change.newFile = ResolveDrivePath(activity.otherPath);
        if (!change.newFile) {
            return {Error::PathNotFound, 0, {}};
        }
    }
    return ChangeFileAt(actor, activity.path, std::move(change));
}

// Works in a fixed order inside WithAll: check the files, take snapshots, read the bytes about to
// be lost, change the disk, add records, build the notices. If a snapshot or the change itself
// fails, the snapshots taken for it are removed and no record is added. The lambda returns a
// result only for a failure; nullopt means that the change was made and the notices can go out.
ActivityResult FileActivityTracker::ChangeFile(const Actor& actor, const FileChange& change)
{
    using ChangeKind = FileChange::Kind;
    // A trusted actor's change is still made on the disk, but no session becomes a watcher of it,
    // so it leaves no snapshot, record or notice.
    const bool trusted = trust_.IsTrusted(actor);
    const std::uint32_t driverFlags = trusted ? 0 : DriverOperationFlags(actor, trust_, injectedThreads_);
    std::vector<Delivery> deliveries;
    std::vector<QueuedFor> queued;
    const auto now = std::chrono::steady_clock::now();
    const auto prepared = sessions_.WithAll([&](SessionTable::Sessions& sessions) -> std::optional<ActivityResult> {
        struct stat status {};
        // lstat looks at the name itself: a symbolic link counts as existing, and is then refused
        // because it is not a regular file.
        const bool exists = ::lstat(change.file.native.c_str(), &status) == 0;
        if (change.kind == ChangeKind::Create) {
            if (exists) {
                return ActivityResult{Error::FileExists, 0, {}};
            }
        } else if (!exists) {
            // errno is still the one lstat set, as no call came between.
            return ActivityResult{Win32ErrorFromErrno(errno), 0, {}};
        } else if (!S_ISREG(status.st_mode)) {
            return ActivityResult{Error::AccessDenied, 0, {}};
        }
        // A file is moved here by renaming alone, never by copying, so both names have to be on
        // one volume.
        if (change.newFile && change.newFile->volumeName != change.file.volumeName) {
            return ActivityResult{kNotSameDevice, 0, {}};
        }
        struct stat newStatus {};
        const bool newFileExists = change.newFile && ::lstat(change.newFile->native.c_str(), &newStatus) == 0;
        if (change.kind == ChangeKind::Rename && newFileExists) {
            return ActivityResult{Error::AlreadyExists, 0, {}};
        }
        if (change.kind == ChangeKind::Replace && (!newFileExists || !S_ISREG(newStatus.st_mode))) {
            return ActivityResult{newFileExists ? Error::AccessDenied : Error::FileNotFound, 0, {}};
        }
        // A create has no old content; with a size of 0 its past ranges come out empty.
        const std::uint64_t oldSize = exists ? static_cast<std::uint64_t>(status.st_size) : 0;

        // The sessions that see the operation, each with a snapshot of every file the actor
        // changes for the first time.
        struct Watcher {
            DriverSession* session;
            const FileMaskRecord* mask;
            std::vector<std::pair<const DrivePath*, Snapshot>> taken;
        };
        std::vector<Watcher> watchers;
        // Takes back the preparation in the sessions: the snapshots of this change, and the empty
        // entries that RecordedPaths made for the actor. An entry with records of earlier changes
        // stays.
        auto dropSnapshots = [&] {
            for (Watcher& watcher : watchers) {
                for (const auto& [file, snapshot] : watcher.taken) {
                    watcher.session->snapshots.Remove(snapshot);
                }
                if (const auto files = watcher.session->modifiedFiles.find(actor);
                    files != watcher.session->modifiedFiles.end() && files->second.empty()) {
                    watcher.session->modifiedFiles.erase(files);
                    watcher.session->modifiedPaths.erase(actor);
                }
            }
        };
        for (auto& [id, session] : sessions) {
            // A session kept for a client that went away watches too, so its snapshots and records
            // go on.
            if (!session->IsWatching() || trusted) {
                continue;
            }
            const FileMaskRecord* mask = WatchingMask(*session, change.file.dosPath);
            if (mask == nullptr && change.newFile) {
                // A session that watches just the new name sees the rename or replace as well.
                // When both names match, the mask of the first one is used, and its range decides
                // which past bytes are reported.
                mask = WatchingMask(*session, change.newFile->dosPath);
            }
            if (mask == nullptr) {
                continue;
            }
            Watcher watcher{session.get(), mask, {}};
            if (change.ChangesContent()) {
                // A file is copied just before the actor's first change to it. Once it is
                // recorded, later changes take no new snapshot, so the session keeps the state
                // from before the first one.
                const auto& recorded = RecordedPaths(*session, actor);
                // A rename or replace affects two names, and both are recorded. Take is also
                // called for a name that does not exist yet: the file of a create and the new name
                // of a rename.
                for (const DrivePath* file : {&change.file, change.newFile ? &*change.newFile : nullptr}) {
                    if (file == nullptr || recorded.contains(RecordKey(file->dosPath))) {
                        continue;
                    }
                    Snapshot snapshot;
                    DriverSession& holder = *session;
                    // Lets a store that is at a limit have a copy of this same session given up,
                    // as SnapshotRoom chooses.
                    const auto makeRoom = [&holder](SnapshotStore::Limit limit) { return holder.room.DropOne(holder, limit); };
                    if (const std::uint32_t taken = session->snapshots.Take(*file, snapshot, makeRoom);
                        taken != Error::Success) {
                        // The watcher is not in the list yet. It has to be there for dropSnapshots
                        // to remove a snapshot it already took, such as that of the old name when
                        // the one of the new name fails.
                        watchers.push_back(std::move(watcher));
                        dropSnapshots();
                        return ActivityResult{taken, 0, {}};
                    }
                    watcher.taken.emplace_back(file, snapshot);
                }
            }
            watchers.push_back(std::move(watcher));
        }

        // What the change destroys, as each session watches it, read before it happens.
        std::uint64_t destroyedBegin = 0;
        // Starts as the whole file, which fits an overwrite, a delete and a replace. Truncating
        // 100 bytes to 40 destroys [40, 100). Writing 20 bytes at 90 gives [90, 110), which
        // WatchedPart cuts to the old size of 100.
        std::uint64_t destroyedEnd = oldSize;
        switch (change.kind) {
        case ChangeKind::Write:
        case ChangeKind::MappedWrite:
            destroyedBegin = change.offset;
            destroyedEnd = change.offset + change.data.size();
            break;
        case ChangeKind::Truncate:
            destroyedBegin = change.newSize;
            break;
        case ChangeKind::Overwrite:
        case ChangeKind::Delete:
        case ChangeKind::Replace:
            break;
        default:
            // Creates, reads and renames destroy nothing, and [0, 0) gives an empty past range for
            // any mask.
            destroyedEnd = 0;
            break;
        }
        // A change in place reads what it destroys from the descriptor it then writes with.
        FileDescriptor target;
        if (!watchers.empty() && change.WritesInPlace()) {
            // If the file may be written but not read, this open fails and target stays invalid.
            // ReadHead then yields no bytes, and PerformChange opens the file again for writing
            // only.
            target.Reset(OpenRegularFile(change.file, O_RDWR));
        }
        // Holds one entry per watcher in the same order, since the loop that builds the notices
        // pairs them by index. It has to be filled before PerformChange, after which the old bytes
        // are gone.
        std::vector<std::pair<PastRange, std::shared_ptr<const std::vector<std::byte>>>> pastRanges;
        for (const Watcher& watcher : watchers) {
            const PastRange past = WatchedPart(*watcher.mask, destroyedBegin, destroyedEnd, oldSize);
            pastRanges.emplace_back(past, ReadHead(change.file, target, past.offset, past.size));
        }

        if (const std::uint32_t changed = PerformChange(change, std::move(target)); changed != Error::Success) {
            dropSnapshots();
            return ActivityResult{changed, 0, {}};
        }
        if (actor.kind == Actor::Kind::Process && change.ChangesContent()) {
            // The process has changed these files again, so they stop counting as written back by
            // a restore, and a later restore does not pass over them (DriverSession::writtenBack).
            // A rename or replace reports both names.
            FileRestorer::ProcessChanged(sessions, actor.id, change.file.dosPath);
            if (change.newFile) {
                FileRestorer::ProcessChanged(sessions, actor.id, change.newFile->dosPath);
            }
        }

        // Copied once and shared by the deliveries: change.data belongs to the caller, while a
        // queued notice can outlive this call. Just the first kDataAreaSize bytes are copied, and
        // the notice still gives the full length, clamped to 32 bits.
        auto changeData = std::make_shared<const std::vector<std::byte>>(
            change.data.begin(), change.data.begin() + std::min<std::size_t>(change.data.size(), Api::kDataAreaSize));
        for (std::size_t i = 0; i < watchers.size(); ++i) {
            Watcher& watcher = watchers[i];
            auto& files = watcher.session->modifiedFiles[actor];
            // Fetched while it still matches the records. Below, a record and its path are added
            // together, which keeps the two counts equal for the next RecordedPaths.
            auto& recorded = RecordedPaths(*watcher.session, actor);
            for (const auto& [file, snapshot] : watcher.taken) {
                files.push_back(
                    ModifiedFileRecord{file->dosPath, file->volumeName, file->pathOnVolume, snapshot});
                recorded.insert(RecordKey(file->dosPath));
                SnapshotRoom::Kept(*watcher.session, actor, files.back());
            }
            // A read adds no record, so the entry that the lookup above created may be empty; an
            // actor without records is to have none.
            if (files.empty()) {
                watcher.session->modifiedFiles.erase(actor);
                watcher.session->modifiedPaths.erase(actor);
            }
            const auto& [past, pastData] = pastRanges[i];
            const Api::DataRange pastRange{past.offset, ClampSize(past.size), *pastData};
            // A kept session may have no connection. The empty key is not used for sending,
            // because Keep queues the notice of such a session.
            Delivery delivery{watcher.session->connection.value_or(ConnectionKey{}), {}, {pastData, changeData}};
            const FileActivity details = change.details ? *change.details : FileActivity{};
            auto about = [&]<class Notification>(Notification notification) {
                // Joins the flags of the played activity with those worked out for the actor,
                // which are 0 for a plain call and a trusted actor respectively.
                notification = AboutActor(notification, change.file, actor, details.operationFlags | driverFlags);
                if constexpr (requires { notification.pastRange; }) {
                    notification.pastRange = pastRange;
                }
                return notification;
            };
            switch (change.kind) {
            case ChangeKind::Create:
                delivery.notification = about(Api::FileCreateNotification{});
                break;
            case ChangeKind::Read:
                delivery.notification = about(Api::FileReadNotification{});
                break;
            case ChangeKind::Write: {
                auto write = about(Api::FileWriteNotification{});
                write.change = Api::DataRange{change.offset, ClampSize(change.data.size()), *changeData};
                write.paging = details.paging ? 1 : 0;
                delivery.notification = std::move(write);
                break;
            }
            case ChangeKind::MappedWrite: {
                auto write = about(Api::MappedFileChangeNotification{});
                write.change = Api::DataRange{change.offset, ClampSize(change.data.size()), *changeData};
                delivery.notification = std::move(write);
                break;
            }
            case ChangeKind::Overwrite:
                delivery.notification = about(Api::FileOverwriteNotification{});
                break;
            case ChangeKind::Truncate: {
                auto truncate = about(Api::FileTruncateNotification{});
                truncate.newSize = change.newSize;
                truncate.truncateType = details.truncateType;
                delivery.notification = std::move(truncate);
                break;
            }
            case ChangeKind::Delete: {
                auto removal = about(Api::FileDeleteNotification{});
                removal.deleteType = details.deleteType;
                removal.fullRead = details.fullRead ? 1 : 0;
                delivery.notification = std::move(removal);
                break;
            }
            case ChangeKind::Rename: {
                auto rename = about(Api::FileRenameNotification{});
                rename.oldPath = change.file.pathOnVolume;
                rename.newPath = change.newFile->pathOnVolume;
                delivery.notification = std::move(rename);
                break;
            }
            case ChangeKind::Replace: {
                auto replace = about(Api::FileReplaceNotification{});
                // The file the call named is the one replaced, so it is the destination, and
                // newFile is the source that took its name.
                replace.destinationPath = change.file.pathOnVolume;
                replace.sourcePath = change.newFile->pathOnVolume;
                replace.fullRead = details.fullRead ? 1 : 0;
                delivery.notification = std::move(replace);
                break;
            }
            }
            if (Keep(*watcher.session, delivery, now, queued)) {
                deliveries.push_back(std::move(delivery));
            }
        }
        return std::nullopt;
    });
    if (prepared) {
        return *prepared;
    }
    RetainIfKept(actor, queued, !deliveries.empty());
    // Sent after WithAll has returned, so that a client slow to reply does not hold up other users
    // of the session table.
    return {Error::Success, Deliver(deliveries), std::move(queued)};
}

// Creates, removes or renames a real folder and notifies the sessions that watch its old or new
// name. Unlike ChangeFile it takes no snapshots and adds no records, so a failure has nothing to
// take back in the sessions.
ActivityResult FileActivityTracker::PlayFolderActivity(const Actor& actor, const FolderActivity& activity)
{
    using Kind = FolderActivity::Kind;
    const auto folder = ResolveDrivePath(activity.path);
    std::optional<DrivePath> newFolder;
    if (activity.kind == Kind::Rename) {
        newFolder = ResolveDrivePath(activity.newPath);
    }
    if (!folder || (activity.kind == Kind::Rename && !newFolder)) {
        return {Error::PathNotFound, 0, {}};
    }
    if (newFolder && newFolder->volumeName != folder->volumeName) {
        return {kNotSameDevice, 0, {}};
    }
    const bool trusted = trust_.IsTrusted(actor);
    const std::uint32_t flags = activity.operationFlags | (trusted ? 0 : DriverOperationFlags(actor, trust_, injectedThreads_));
    std::vector<Delivery> deliveries;
    std::vector<QueuedFor> queued;
    const auto now = std::chrono::steady_clock::now();
    const std::uint32_t status = sessions_.WithAll([&](SessionTable::Sessions& sessions) -> std::uint32_t {
        // The check and the change both name the folder relative to this one opened parent, so
        // they act in the same place even if a folder above is moved between them.
        const auto parent = OpenParentBeneathDrive(folder->driveRoot, folder->native);
        if (!parent) {
            return Win32ErrorFromErrno(errno);
        }
        struct stat info {};
        // A create needs no check, as mkdirat itself fails for a name that exists. For the others,
        // a link to a folder is not followed and is refused as not being a folder.
        if (activity.kind != Kind::Create) {
            if (::fstatat(parent->folder.Get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                return Win32ErrorFromErrno(errno);
            }
            if (!S_ISDIR(info.st_mode)) {
                return Error::AccessDenied;
            }
        }
        const auto newParent =
            newFolder ? OpenParentBeneathDrive(newFolder->driveRoot, newFolder->native) : std::nullopt;
        if (newFolder && !newParent) {
            return Win32ErrorFromErrno(errno);
        }
        // AT_REMOVEDIR removes an empty folder only, and RENAME_NOREPLACE fails if the new name
        // exists. newParent is dereferenced just for a rename, for which the check above made sure
        // it is set.
        const int done = activity.kind == Kind::Create   ? ::mkdirat(parent->folder.Get(), parent->name.c_str(), 0755)
                         : activity.kind == Kind::Remove ? ::unlinkat(parent->folder.Get(), parent->name.c_str(), AT_REMOVEDIR)
                                                         : ::renameat2(parent->folder.Get(), parent->name.c_str(),
                                                                       newParent->folder.Get(), newParent->name.c_str(),
                                                                       RENAME_NOREPLACE);
        if (done != 0) {
            return Win32ErrorFromErrno(errno);
        }
        // Reached only after the change succeeded, so sessions do not hear of a folder operation
        // that failed.
        for (auto& [id, session] : sessions) {
            if (!session->IsWatching() || trusted ||
                (WatchingMask(*session, folder->dosPath) == nullptr &&
                 (!newFolder || WatchingMask(*session, newFolder->dosPath) == nullptr))) {
                continue;
            }
            Delivery delivery{session->connection.value_or(ConnectionKey{}), {}, {}};
            switch (activity.kind) {
            case Kind::Create:
                delivery.notification = AboutActor(Api::FileCreateNotification{}, *folder, actor, flags);
                break;
            case Kind::Remove: {
                auto removal = AboutActor(Api::FileDeleteNotification{}, *folder, actor, flags);
                removal.deleteType = 1;
                delivery.notification = std::move(removal);
                break;
            }
            case Kind::Rename: {
                auto rename = AboutActor(Api::FileRenameNotification{}, *folder, actor, flags);
                rename.oldPath = folder->pathOnVolume;
                rename.newPath = newFolder->pathOnVolume;
                delivery.notification = std::move(rename);
                break;
            }
            }
            if (Keep(*session, delivery, now, queued)) {
                deliveries.push_back(std::move(delivery));
            }
        }
        return Error::Success;
    });
    if (status != Error::Success) {
        return {status, 0, {}};
    }
    RetainIfKept(actor, queued, !deliveries.empty());
    return {Error::Success, Deliver(deliveries), std::move(queued)};
}

// Hands the notice to its session and returns whether the caller is to send it now. A session that
// does not queue gets a copy for its history, and the delivery stays whole for sending. A session
// that queues takes the contents by move, and its id goes into queued with whether the notice was
// kept. After false the delivery is empty and must not be sent.
bool FileActivityTracker::Keep(DriverSession& session, Delivery& delivery, std::chrono::steady_clock::time_point now,
                               std::vector<QueuedFor>& queued)
{
    if (!session.QueuesNotices()) {
        session.Keep(QueuedNotice{delivery.notification, delivery.buffers}, now);
        return true;
    }
    const DriverSession::KeptNotice kept =
        session.Keep(QueuedNotice{std::move(delivery.notification), std::move(delivery.buffers)}, now);
    queued.push_back(QueuedFor{session.id, kept.kept});
    return false;
}

void FileActivityTracker::RetainIfKept(const Actor& actor, const std::vector<QueuedFor>& queued, bool told)
{
    // Without a client that is told and without a queue that kept the notice, the process's trust
    // status need not be retained. Both callers run this before Deliver, so the status is retained
    // by the time a client learns of the process.
    const bool kept = told || std::any_of(queued.begin(), queued.end(), [](const QueuedFor& session) { return session.kept; });
    if (kept && actor.kind == Actor::Kind::Process) {
        retained_.Retain(actor.id, trust_.ProcessStatus(actor.id));
    }
}

std::uint32_t FileActivityTracker::Deliver(const std::vector<Delivery>& deliveries)
{
    std::uint32_t replies = 0;
    for (const Delivery& delivery : deliveries) {
        // A delivery for which Notify returns false is not counted, and the remaining ones are
        // still sent. The deliveries hold their buffers during the call, so the ranges can be
        // read.
        if (notifier_.Notify(delivery.connection, delivery.notification)) {
            ++replies;
        }
    }
    return replies;
}

}  // namespace Morvane::Platform::DriverSim
