#pragma once

// What the minifilter keeps, as tests and the state read-out see it.

#include "contracts/vardeno/DriverRecords.h"
#include "contracts/vardeno/RequestBlocks.h"
#include "kernel/win/vardeno/sim/FileMaskList.h"
#include "kernel/win/vardeno/sim/SessionNotifierInterface.h"
#include "kernel/win/vardeno/sim/SnapshotStore.h"

#include <compare>
#include <filesystem>
#include <map>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Morvane::Platform::DriverSim {

using SessionId = Kernel::Vardeno::Dll::SessionIdField;
using SessionState = Kernel::Vardeno::Dll::Record::SessionState;

// Trust statuses as the driver reads them; the white-listed ones let a process, image or
// connection act unreported and unasked.
namespace TrustStatus {
inline constexpr std::uint32_t kNotTrusted = 0;
inline constexpr std::uint32_t kWhiteListed = 1;
inline constexpr std::uint32_t kBlackListed = 2;
inline constexpr std::uint32_t kTrackedOnly = 3;
inline constexpr std::uint32_t kWhiteListedIgnoreInjections = 4;
}  // namespace TrustStatus

bool IsWhiteListed(std::uint32_t trustStatus) noexcept;

// "00112233-4455-6677-8899-AABBCCDDEEFF" of the id's Windows layout.
std::wstring SessionIdText(const SessionId& id);

// A path as PathsEqual compares it: letter case and the two separators folded. Keys the paths
// of a session's records.
std::wstring RecordKey(std::wstring_view dosPath);

// Who changes files: a local process (by its id, DriverProcessId.h) or a remote client through a
// network connection.
// The kind's number is the modifier of the notifications.
struct Actor {
    enum class Kind : std::uint32_t { Process = 0, Connection = 1 };
    Kind kind = Kind::Process;
    std::uint64_t id = 0;

    static Actor Process(std::uint64_t processId) { return {Kind::Process, processId}; }
    static Actor Connection(std::uint64_t connectionId) { return {Kind::Connection, connectionId}; }
    auto operator<=>(const Actor&) const = default;
};

struct SessionParametersRecord {
    std::u16string storageVolume;
    std::u16string recoveredFilesFolder;
    std::uint64_t storageSize = 0;  // MB
    std::uint32_t maxFiles = 0;
    std::uint32_t maxFileSize = 0;  // MB

    bool operator==(const SessionParametersRecord&) const = default;
};

struct FileItemRecord {
    std::u16string mask;
    std::uint32_t desiredAccess = 0;
    std::uint32_t softwareCategory = 0;
    std::uint32_t softwareId = 0;

    bool operator==(const FileItemRecord&) const = default;
};

struct RegistryItemRecord {
    std::u16string keyMask;  // kernel form, upper case
    std::u16string valueMask;
    std::uint32_t desiredAccess = 0;
    std::uint32_t softwareCategory = 0;
    std::uint32_t softwareId = 0;

    bool operator==(const RegistryItemRecord&) const = default;
};

struct ProcessItemRecord {
    std::uint32_t processId = 0;
    std::uint32_t processDesiredAccess = 0;
    std::uint32_t threadsDesiredAccess = 0;
    std::uint32_t softwareCategory = 0;
    std::uint32_t softwareId = 0;

    bool operator==(const ProcessItemRecord&) const = default;
};

// A file an actor changed, with the snapshot of how it was before the actor's first change. Its
// native file is found again from its DOS path (ResolveDrivePath) when it is written back, so that
// a record keeps no more forms of the path than the requests answer with.
struct ModifiedFileRecord {
    std::wstring dosPath;
    std::u16string volumeName;
    std::u16string pathOnVolume;
    Snapshot before;
    // Its copy is kept for a restore the service owes the process (SnapshotRoom.h).
    bool keptForRestore = false;
};

// What a client has set up in a session, kept alike by the engine and its read-out.
struct SessionSetup {
    SessionParametersRecord parameters;
    SessionState state = SessionState::Created;
    std::optional<ConnectionKey> connection;
    std::uint32_t features = 0;
    std::uint8_t stackTraceMode = 0;
    FileMaskList fileMasks;
    std::vector<FileItemRecord> fileItems;
    std::vector<RegistryItemRecord> registryItems;
};

struct SessionView : SessionSetup {
    SessionId id{};
    std::vector<ProcessItemRecord> processItems;
    std::vector<std::pair<Actor, std::vector<ModifiedFileRecord>>> modifiedFiles;
    std::wstring snapshotFolder;  // Windows form
    std::uint32_t snapshotCount = 0;
    bool kept = false;  // kept for a client that went away (SessionTable.h)
    std::size_t queuedNotices = 0;   // waiting for the client that takes it over (NoticeQueue.h)
    std::uint64_t droppedNotices = 0;
};

// A thread one process created in another, as the driver saw it.
struct InjectedThreadRecord {
    std::uint64_t sourceProcessId = 0;
    std::uint64_t targetProcessId = 0;
    std::uint32_t threadId = 0;
    std::uint32_t flags = 0;
    // The operation a client last announced for it (request 22), if any.
    std::optional<Kernel::Vardeno::Dll::InjectedThreadOperation> lastOperation;
};

struct NetworkConnectionRecord {
    std::uint64_t connectionId = 0;
    std::u16string userSid;
    std::u16string address;
    std::uint16_t port = 0;
    std::uint16_t addressFamily = 2;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
};

// How many notices a kept session's queue (NoticeQueue.h) dropped, in all and by owner (nothing: the notices about no process).
struct NoticeDrops {
    std::uint64_t total = 0;
    std::map<std::optional<Actor>, std::uint64_t> byOwner;

    void Merge(const NoticeDrops& other);
};

// What a session dropped of the notices its client should have had (DriverSession::DroppedWhileKept),
// and whether the client that took it over is still being told the rest (QueuedNoticeSender.h):
// then the count may still grow.
struct SessionNoticeDrops : NoticeDrops {
    bool handingOver = false;
};

// A session that queues its notices (no client, or a client that has not yet had them all) and
// whether it kept this one or its full queue dropped it.
struct QueuedFor {
    SessionId session{};
    bool kept = false;
};

// What came of a file operation or an access question.
struct ActivityResult {
    std::uint32_t status = 0;  // Win32; not 0: the file was left unchanged
    std::uint32_t notified = 0;  // sessions the notification reached with a well-formed reply
    std::vector<QueuedFor> queued;  // the sessions that queued the notification instead
};

// A file operation with everything the driver reports of it, for Minifilter::PlayFileActivity.
struct FileActivity {
    enum class Kind { Create, Read, Write, MappedWrite, Overwrite, Truncate, Delete, Rename, Replace };
    Kind kind = Kind::Read;
    std::wstring path;       // Windows form; for Replace the destination, the file replaced
    std::wstring otherPath;  // Rename: the new name; Replace: the source, which takes its place
    std::uint64_t offset = 0;         // Write, MappedWrite
    std::span<const std::byte> data;  // Create, Write, MappedWrite, Overwrite
    std::uint64_t newSize = 0;        // Truncate
    std::uint32_t operationFlags = 0;
    bool paging = false;              // Write
    std::uint32_t truncateType = 1;   // Truncate: 1 end of file, 2 allocation size
    std::uint32_t deleteType = 0;     // Delete
    bool fullRead = false;            // Delete, Replace: the actor had read the whole file
};

// A folder made, removed or renamed, for Minifilter::PlayFolderActivity.
struct FolderActivity {
    enum class Kind { Create, Remove, Rename };
    Kind kind = Kind::Create;
    std::wstring path;     // Windows form
    std::wstring newPath;  // Rename
    std::uint32_t operationFlags = 0;
};

// The trust statuses set by requests 8, 19 and 26.
struct TrustStates {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> processes;
    std::vector<std::pair<std::wstring, std::uint32_t>> images;  // upper-case DOS paths
    std::vector<std::pair<std::uint64_t, std::uint32_t>> connections;
};

struct AccessAnswer {
    bool allowed = true;
    // The decision of the last session that restricted or denied, else 1 (file access: 0 deny,
    // 2 restrict, others allow; every other kind: 1 allows, others deny).
    std::uint32_t decision = 1;
    std::uint32_t grantedAccess = 0;  // what every asked session granted together
    std::uint32_t asked = 0;          // sessions asked
    // The first session whose reply denied, or restricted the access to less than was asked.
    std::optional<SessionId> deniedBy;

    // Whether an operation that needs all the desired access may go on.
    bool Permits(std::uint32_t desiredAccess) const
    {
        return allowed && (grantedAccess & desiredAccess) == desiredAccess;
    }
};

}  // namespace Morvane::Platform::DriverSim
