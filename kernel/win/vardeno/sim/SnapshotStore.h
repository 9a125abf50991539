#pragma once

// The snapshot storage of one session: byte-exact copies of files as they were before a first
// change, kept in a folder of their own (mode 0700, files 0600), within the session's limits.
// The stand-in keeps every session's folder under <machine root>/driver_sim/snapshots, outside
// the drives, so that no scenario step can change or remove a copy a restoration will need
// (ScenarioPath.h refuses paths there even when host files are allowed).
// Stand-in: the driver keeps them in "VardenoSnapshots" at the root of the session's storage
// volume, where only the driver itself may open them.
//
//   SnapshotStore store(folder, {storageSizeMb, maxFiles, maxFileSizeMb});
//   Snapshot before;
//   if (store.Take(file, before, makeRoom) != 0) ...   // refuse the change: the file could not be read
//   ... the file changes (before.uncopied tells when the store could keep no copy of it) ...
//   store.WriteBack(before, file);            // its earlier content (or absence) again
//
// The file is reached only beneath its drive's folder (BeneathDrive.h).
//   store.Remove(before);

#include "kernel/win/vardeno/sim/DrivePath.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Morvane::Platform::DriverSim {

// <machine root>/driver_sim/snapshots, where every session's folder lies.
std::filesystem::path SnapshotStoreRoot();
// Creates the folder and <machine root>/driver_sim with mode 0700 when they are missing, and
// gives them that mode when they exist: a Win32 status.
std::uint32_t PrepareSnapshotStoreRoot();

// What a starting stand-in found in its store: the folders of sessions an earlier stand-in kept
// (named by their session id), whose records of which copy belongs to which file ended with it,
// removed with the files they held; and what is no session's folder, left alone.
struct LeftSnapshots {
    std::uint32_t sessions = 0;  // session folders removed
    std::uint64_t files = 0;     // the files they held
    std::vector<std::pair<std::filesystem::path, std::string>> notRemoved;  // a session's folder, and why
    std::vector<std::filesystem::path> others;                             // not a session's folder
};
// Removes from the store every session's folder but those of the sessions named (their ids as
// SessionIdText writes them): for a stand-in that starts. Nothing when the store is missing or
// not the stand-in's own folder.
LeftSnapshots RemoveLeftSnapshotFolders(const std::set<std::string>& sessionsHeld);

struct SnapshotLimits {
    std::uint64_t storageSizeMb = 3072;
    std::uint32_t maxFiles = 1000;
    std::uint32_t maxFileSizeMb = 307;
};

// A file as it was: its copy in the storage, or that it did not exist.
struct Snapshot {
    bool existed = false;
    std::filesystem::path copy;  // empty when the file did not exist or the copy was dropped
    std::uint64_t size = 0;
    std::uint32_t mode = 0600;  // the file's permission bits
    // The copy was let go to make room for later ones (SnapshotRoom.h): the file cannot be
    // written back.
    bool dropped = false;
    // Why the store took no copy of a file that existed, so that it cannot be written back either:
    // the file is larger than the session's largest copy or than the whole storage, or the store
    // is at its limits and no copy may go (each is kept for a restore, SnapshotRoom.h).
    enum class Uncopied : std::uint8_t { No, TooLarge, NoRoom };
    Uncopied uncopied = Uncopied::No;

    // Whether it holds a copy in the storage.
    bool HoldsCopy() const noexcept { return existed && !dropped && uncopied == Uncopied::No; }
    // Whether the file can be put back as it was: its copy is kept, or it did not exist.
    bool CanWriteBack() const noexcept { return !dropped && uncopied == Uncopied::No; }

    bool operator==(const Snapshot&) const = default;
};

class SnapshotStore {
public:
    SnapshotStore(std::filesystem::path folder, SnapshotLimits limits);

    // The limit a new copy would pass.
    enum class Limit { Files, Bytes };
    // Lets one copy go (Remove) to make room for a new one: false when none may go.
    using MakeRoom = std::function<bool(Limit)>;

    // Records the file's present state. When the copy would pass the number of files or the
    // storage size, makeRoom is asked to let copies go until it fits. A file the store cannot
    // keep a copy of (larger than the largest copy the session keeps or than the whole storage,
    // or no room could be made) is recorded without one (Snapshot::uncopied): 0 all the same,
    // since the change is not refused for the store's sake. Win32 status: 0; 112 when the disk
    // itself is full; 5 for anything but a regular file or a missing one (a link is not
    // followed); the error of reading or writing.
    std::uint32_t Take(const DrivePath& file, Snapshot& snapshot, const MakeRoom& makeRoom = {});

    // Puts the file back as the snapshot has it: the copy's bytes, written to a temporary file
    // beside it and renamed into place (the folders on the way made again when they have gone),
    // or no file. Win32 status; 2 for a copy that was dropped or never taken (the file is left as
    // it is).
    std::uint32_t WriteBack(const Snapshot& snapshot, const DrivePath& file) const;

    // Deletes the copy and frees its share of the limits (nothing for a dropped one).
    void Remove(const Snapshot& snapshot);
    // Deletes every copy and the folder.
    void RemoveAll();

    const std::filesystem::path& Folder() const noexcept { return folder_; }
    std::uint32_t Count() const noexcept { return count_; }
    std::uint64_t BytesUsed() const noexcept { return bytesUsed_; }

private:
    std::filesystem::path folder_;
    SnapshotLimits limits_;
    std::uint64_t nextNumber_ = 1;
    std::uint32_t count_ = 0;
    std::uint64_t bytesUsed_ = 0;
};

}  // namespace Morvane::Platform::DriverSim
