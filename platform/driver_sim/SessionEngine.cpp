#include "platform/driver_sim/SessionEngine.h"

#include "kernel/win/vardeno/dll/DriverRecords.h"
#include "kernel/win/vardeno/dll/RequestBlocks.h"
#include "platform/driver_sim/InjectedThreadTable.h"
#include "platform/driver_sim/ProcessInformationRecord.h"
#include "platform/driver_sim/RequestReading.h"
#include "platform/driver_sim/SimSession.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"
#include "platform/text/Wildcard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace Morvane::Platform::DriverSim {

namespace Dll = Kernel::Vardeno::Dll;
namespace Request = Dll::Request;
namespace Record = Dll::Record;

namespace {

// Used when the client passes 0 for the storage size or the file count.
constexpr std::uint64_t kDefaultStorageSizeMb = 3072;
constexpr std::uint32_t kDefaultMaxFiles = 1000;

// The session's snapshot folder: "VardenoSnapshots\<session id>" at the root of its storage
// volume ("C:" when the client named none), or below the folder it named.
std::optional<std::pair<std::wstring, std::filesystem::path>> SnapshotFolderOf(const std::u16string& storageVolume,
                                                                               const SessionId& id)
{
    std::wstring root = storageVolume.empty() ? L"C:" : Text::Utf16ToWide(storageVolume);
    // A bare drive such as "C:" needs the backslash, as "C:" followed by a name would be relative
    // to the drive's current folder. "C:" thus gives "C:\VardenoSnapshots\" and the session id.
    if (!root.empty() && root.back() == L':') {
        root += L'\\';
    }
    const std::wstring folder = Paths::JoinPath(root, L"VardenoSnapshots\\" + SessionIdText(id));
    auto native = Fs::ToNativePath(folder);
    // No native path means that the volume can't be used; CreateSession reports it as a path that
    // was not found.
    if (!native) {
        return std::nullopt;
    }
    return std::make_pair(folder, *native);
}

Device::ControlAnswer Output(std::vector<std::byte> bytes)
{
    // The size is read before the vector is moved into the answer.
    const auto size = static_cast<std::uint32_t>(bytes.size());
    return Device::ControlAnswer{Error::Success, size, std::move(bytes)};
}

// Copies a fixed-layout record byte for byte, so the type must be trivially copyable. Inside this
// template the parameter Record hides the namespace alias of the same name.
template <class Record>
Device::ControlAnswer RecordOutput(const Record& record)
{
    std::vector<std::byte> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return Output(std::move(bytes));
}

Device::ControlAnswer U32Output(std::uint32_t value)
{
    Kernel::Wire::U32 field;
    field.Set(value);
    return RecordOutput(field);
}

// Writes through a wire field, so lists use the same number layout as single records. There is no
// bounds check: the caller must already have sized bytes to hold the field at offset.
void PutU32(std::vector<std::byte>& bytes, std::size_t offset, std::uint32_t value)
{
    Kernel::Wire::U32 field;
    field.Set(value);
    std::memcpy(bytes.data() + offset, &field, sizeof(field));
}

// Compares the mask texts themselves, not what they match: "*.TXT" equals "*.txt", but "*" does
// not equal "*.txt".
bool SameMask(std::u16string_view a, std::u16string_view b)
{
    return Text::EqualsNoCase(Text::Utf16ToWide(a), Text::Utf16ToWide(b));
}

}  // namespace

std::wstring SessionIdText(const SessionId& id)
{
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    // The first three groups are read as numbers in host byte order and the last eight bytes are
    // printed as they stand. On a little-endian machine the leading bytes 1A 00 00 00 therefore
    // print as 0000001A.
    std::memcpy(&data1, id.data(), 4);
    std::memcpy(&data2, id.data() + 4, 2);
    std::memcpy(&data3, id.data() + 6, 2);
    // The text has 32 digits and 4 hyphens, so 37 characters with the terminator fit.
    char text[40];
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1, data2, data3, id[8],
                  id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    return Text::Utf8ToWide(text);
}

// Both statuses count as white-listed; callers that care about injections must look at the exact
// status.
bool IsWhiteListed(std::uint32_t trustStatus) noexcept
{
    return trustStatus == TrustStatus::kWhiteListed || trustStatus == TrustStatus::kWhiteListedIgnoreInjections;
}

// Sums the lists of the actors, so a file listed under two actors counts twice.
std::uint32_t SimSession::ModifiedFileCount() const
{
    std::uint32_t count = 0;
    for (const auto& [actor, files] : modifiedFiles) {
        count += static_cast<std::uint32_t>(files.size());
    }
    return count;
}

bool MatchesPathMask(std::u16string_view mask, std::wstring_view dosPath)
{
    const std::wstring wideMask = Text::Utf16ToWide(mask);
    // A mask with a backslash is matched against the whole path, one without against the file name
    // alone. "*.docx" is thus tried on "report.docx", while "C:\Users\*" is tried on the full
    // path.
    const bool wholePath = wideMask.find(L'\\') != std::wstring::npos;
    const std::wstring name = wholePath ? std::wstring(dosPath) : Paths::FileName(dosPath);
    return Text::MatchesWildcard(wideMask, name, Text::Case::Insensitive);
}

// Returns the first match in list order, or null when no mask watches the path. The pointer leads
// into the session's list, so it must not be used after the list changes or without the lock that
// guards it.
const FileMaskRecord* WatchingMask(const SimSession& session, std::wstring_view dosPath)
{
    for (const FileMaskRecord& mask : session.fileMasks) {
        if (MatchesPathMask(mask.mask, dosPath)) {
            return &mask;
        }
    }
    return nullptr;
}

SessionEngine::SessionEngine(SessionNotifierInterface& notifier)
    : notifier_(notifier), injectedThreads_(std::make_unique<InjectedThreadTable>())
{
}

// Defined here because destroying the unique_ptr needs the complete InjectedThreadTable type.
SessionEngine::~SessionEngine() = default;

// The boundary for exceptions: whatever a handler throws becomes a status, so the serving code
// gets an answer and not an exception. Lack of memory is told apart from other failures.
Device::ControlAnswer SessionEngine::HandleProductRequest(std::uint32_t requestCode, std::span<const std::byte> input,
                                                          std::uint32_t outputCapacity,
                                                          const Device::PeerCredentials& peer)
{
    try {
        return Dispatch(requestCode, input, outputCapacity, peer);
    } catch (const std::bad_alloc&) {
        return StatusOnly(Error::NotEnoughMemory);
    } catch (...) {
        return StatusOnly(Error::InternalError);
    }
}

Device::ControlAnswer SessionEngine::Dispatch(std::uint32_t requestCode, std::span<const std::byte> input,
                                              std::uint32_t outputCapacity, const Device::PeerCredentials& peer)
{
    using Code = Dll::RequestCode;
    // Related codes share a handler. Those that need to know which request it was get the code or
    // an actor kind as well.
    switch (static_cast<Code>(requestCode)) {
    case Code::CreateSession:
        return CreateSession(input);
    case Code::StartSession:
        return StartSession(input, peer);
    case Code::StopSession:
        return StopSession(input);
    case Code::DeleteSession:
        return DeleteSession(input);
    case Code::AddFileMask:
        return AddFileMask(input);
    case Code::RemoveFileMask:
        return RemoveFileMask(input);
    case Code::GetProcessInformation:
        return GetProcessInformation(input, outputCapacity);
    case Code::SetProcessTrustStatus:
    case Code::SetImageFileTrustStatus:
    case Code::SetConnectionTrustStatus:
        return SetTrustStatus(requestCode, input);
    case Code::RestoreFilesModifiedByProcess:
        return RestoreFiles(input);
    case Code::GetModifiedFilesByProcess:
        return ListModifiedFiles(Actor::Kind::Process, input, outputCapacity);
    case Code::GetModifiedFilesByConnection:
        return ListModifiedFiles(Actor::Kind::Connection, input, outputCapacity);
    case Code::GetNumberOfModifiedFilesByProcess:
        return CountModifiedFiles(Actor::Kind::Process, input, outputCapacity);
    case Code::GetNumberOfModifiedFilesByConnection:
        return CountModifiedFiles(Actor::Kind::Connection, input, outputCapacity);
    case Code::SelfDefenseAddFileItem:
    case Code::SelfDefenseAddRegistryItem:
    case Code::SelfDefenseAddProcessItem:
        return AddSelfDefenseItem(requestCode, input);
    case Code::SelfDefenseRemoveFileItem:
    case Code::SelfDefenseRemoveRegistryItem:
    case Code::SelfDefenseRemoveProcessItem:
        return RemoveSelfDefenseItem(requestCode, input);
    case Code::SetFeaturesEnabled:
        return SetFeaturesEnabled(input);
    case Code::CleanupSnapshotsByProcess:
        return CleanupSnapshots(input);
    case Code::GetNumberOfProcessInjectedThreads:
        return CountInjectedThreads(input, outputCapacity);
    case Code::GetProcessInjectedThreads:
        return ListInjectedThreads(input, outputCapacity);
    case Code::GetSessionInformation:
        return GetSessionInformation(input, outputCapacity);
    case Code::SetStackTraceMode:
        return SetStackTraceMode(input);
    case Code::GetNetworkConnectionInformation:
        return GetNetworkConnectionInformation(input, outputCapacity);
    }
    // Codes without a case end up here, as the switch has no default.
    return StatusOnly(Error::InvalidFunction);
}

// The caller must hold mutex_, and the pointer is good only while it does, since DeleteSession may
// erase the entry afterwards.
SimSession* SessionEngine::FindSession(const SessionId& id)
{
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second.get();
}

// Common frame for requests on an existing session. A bad input block is reported before the
// session is looked up, so it wins over an unknown session.
template <class Block, class Action>
Device::ControlAnswer SessionEngine::WithSession(std::span<const std::byte> input, Action&& action)
{
    const auto* block = BlockOf<Block>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    std::lock_guard lock(mutex_);
    SimSession* session = FindSession(block->SessionId);
    if (session == nullptr) {
        return StatusOnly(Error::FileNotFound);
    }
    // The action runs with mutex_ held, so it must be brief and must not call engine methods that
    // take the lock themselves, such as Broadcast or Sessions.
    return action(*block, *session);
}

Device::ControlAnswer SessionEngine::CreateSession(std::span<const std::byte> input)
{
    const auto* block = BlockOf<Request::CreateSession>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    SessionParametersRecord parameters;
    const auto storageVolume = TerminatedText(block->StorageVolume);
    const auto recoveredFilesFolder = TerminatedText(block->RecoveredFilesFolder);
    // A text field without a terminator rejects the request. An empty storage volume is accepted
    // and leads to drive C:.
    if (!storageVolume || !recoveredFilesFolder) {
        return StatusOnly(Error::InvalidParameter);
    }
    parameters.storageVolume = *storageVolume;
    parameters.recoveredFilesFolder = *recoveredFilesFolder;
    parameters.storageSize = block->StorageSize.Get();
    parameters.maxFiles = block->MaxFiles.Get();
    parameters.maxFileSize = block->MaxFileSize.Get();

    const auto folder = SnapshotFolderOf(parameters.storageVolume, block->SessionId);
    if (!folder) {
        return StatusOnly(Error::PathNotFound);
    }
    // The library applies the defaults; a driver keeps limits that make sense all the same.
    SnapshotLimits limits;
    limits.storageSizeMb = parameters.storageSize != 0 ? parameters.storageSize : kDefaultStorageSizeMb;
    limits.maxFiles = parameters.maxFiles != 0 ? parameters.maxFiles : kDefaultMaxFiles;
    // Without a limit from the client, one file may use a tenth of the storage: 3072 MB gives 307
    // MB by integer division. The cap keeps a very large storage size from being cut off in the
    // 32-bit field.
    limits.maxFileSizeMb = parameters.maxFileSize != 0
                               ? parameters.maxFileSize
                               : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                     limits.storageSizeMb / 10, std::numeric_limits<std::uint32_t>::max()));

    // Parsing and path mapping are done before the lock is taken; the check for an existing id and
    // the insertion share one lock, so two requests can't both create it.
    std::lock_guard lock(mutex_);
    if (sessions_.contains(block->SessionId)) {
        return StatusOnly(Error::AlreadyExists);
    }
    sessions_.emplace(block->SessionId, std::make_shared<SimSession>(block->SessionId, std::move(parameters),
                                                                     folder->first, folder->second, limits));
    return StatusOnly(Error::Success);
}

Device::ControlAnswer SessionEngine::StartSession(std::span<const std::byte> input, const Device::PeerCredentials& peer)
{
    const auto* block = BlockOf<Request::StartSession>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    // The pid comes from the peer's credentials and not from the request, so a client can name
    // only connections of its own process.
    const ConnectionKey connection{static_cast<std::uint64_t>(peer.pid), block->ConnectionId.Get()};
    // Starting needs a live connection, as notifications would have nowhere to go. The notifier is
    // asked before mutex_ is taken.
    if (!notifier_.IsConnected(connection)) {
        return StatusOnly(Error::NotFound);
    }
    std::lock_guard lock(mutex_);
    SimSession* session = FindSession(block->SessionId);
    if (session == nullptr) {
        return StatusOnly(Error::FileNotFound);
    }
    // A running session is not rebound to another connection; it has to be stopped first.
    if (session->IsStarted()) {
        return StatusOnly(Error::AlreadyExists);
    }
    session->state = SessionState::Started;
    session->connection = connection;
    // Adds to the features set earlier: 0x1 from SetFeaturesEnabled and 0x4 here give 0x5.
    session->features |= block->Features.Get();
    return StatusOnly(Error::Success);
}

Device::ControlAnswer SessionEngine::StopSession(std::span<const std::byte> input)
{
    return WithSession<Request::SessionOnly>(input, [](const auto&, SimSession& session) {
        session.state = SessionState::Stopped;
        // State and connection change together because IsStarted needs both. Masks, items and
        // changed files stay for a later start, and stopping a stopped session succeeds again.
        session.connection.reset();
        return StatusOnly(Error::Success);
    });
}

Device::ControlAnswer SessionEngine::DeleteSession(std::span<const std::byte> input)
{
    const auto* block = BlockOf<Request::SessionOnly>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(block->SessionId);
    if (found == sessions_.end()) {
        return StatusOnly(Error::FileNotFound);
    }
    // The snapshots are removed while the session still exists, as its store is destroyed with the
    // map entry unless another holder shares it.
    found->second->snapshots.RemoveAll();
    sessions_.erase(found);
    return StatusOnly(Error::Success);
}

// Called when a port connection has gone, and leaves its sessions as StopSession would.
void SessionEngine::ConnectionEnded(const ConnectionKey& connection)
{
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) {
        // The loop goes on after a match, since StartSession lets several sessions use one
        // connection. An unbound session has an empty optional, which equals no key.
        if (session->connection == connection) {
            session->state = SessionState::Stopped;
            session->connection.reset();
        }
    }
}

Device::ControlAnswer SessionEngine::AddFileMask(std::span<const std::byte> input)
{
    return WithSession<Request::AddFileMask>(input, [](const Request::AddFileMask& block, SimSession& session) {
        const auto mask = TerminatedText(block.Mask);
        if (!mask || mask->empty()) {
            return StatusOnly(Error::InvalidParameter);
        }
        FileMaskRecord record{*mask, block.MaskType.Get(), block.RangeStart.Get(), block.RangeSize.Get()};
        // A mask is identified by its type and its text without regard to case. Adding it again
        // replaces the range and keeps its place in the list, which matters because WatchingMask
        // takes the first match.
        const auto same = std::find_if(session.fileMasks.begin(), session.fileMasks.end(), [&](const auto& existing) {
            return existing.type == record.type && SameMask(existing.mask, record.mask);
        });
        if (same != session.fileMasks.end()) {
            *same = std::move(record);
        } else {
            session.fileMasks.push_back(std::move(record));
        }
        return StatusOnly(Error::Success);
    });
}

Device::ControlAnswer SessionEngine::RemoveFileMask(std::span<const std::byte> input)
{
    return WithSession<Request::RemoveFileMask>(input, [](const Request::RemoveFileMask& block, SimSession& session) {
        const auto mask = TerminatedText(block.Mask);
        if (!mask) {
            return StatusOnly(Error::InvalidParameter);
        }
        // The range is not compared, so the client needs to repeat just the type and the text. An
        // empty mask is no input error here, but finds nothing, as AddFileMask doesn't store one.
        const auto removed = std::erase_if(session.fileMasks, [&](const FileMaskRecord& existing) {
            return existing.type == block.MaskType.Get() && SameMask(existing.mask, *mask);
        });
        return StatusOnly(removed != 0 ? Error::Success : Error::NotFound);
    });
}

Device::ControlAnswer SessionEngine::GetProcessInformation(std::span<const std::byte> input,
                                                           std::uint32_t outputCapacity)
{
    // Process information belongs to no session, so the request carries an id alone and needs
    // neither a session nor mutex_.
    const auto* block = BlockOf<Request::IdOnly>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    if (outputCapacity < sizeof(Record::ProcessInformation)) {
        return StatusOnly(Error::InsufficientBuffer);
    }
    const std::uint64_t processId = block->Id.Get();
    std::vector<std::byte> bytes;
    // The trust status is supplied from here; the builder's own failure status is passed on
    // unchanged.
    const std::uint32_t status = BuildProcessInformation(processId, ProcessTrustStatus(processId), bytes);
    return status == Error::Success ? Output(std::move(bytes)) : StatusOnly(status);
}

Device::ControlAnswer SessionEngine::SetTrustStatus(std::uint32_t requestCode, std::span<const std::byte> input)
{
    // The image request names a path and so has its own block layout; it must be told apart before
    // the input is read as the id and status block below.
    if (requestCode == static_cast<std::uint32_t>(Dll::RequestCode::SetImageFileTrustStatus)) {
        const auto* block = BlockOf<Request::SetImageFileTrustStatus>(input);
        const auto path = block != nullptr ? TerminatedText(block->ImagePath) : std::nullopt;
        if (!path || path->empty()) {
            return StatusOnly(Error::InvalidParameter);
        }
        trust_.SetImage(Text::Utf16ToWide(*path), block->Status.Get());
        return StatusOnly(Error::Success);
    }
    const auto* block = BlockOf<Request::TrustStatus>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    if (requestCode == static_cast<std::uint32_t>(Dll::RequestCode::SetProcessTrustStatus)) {
        trust_.SetProcess(block->Id.Get(), block->Status.Get());
    } else {
        // Dispatch sends three codes here, so what is left at this point is the connection
        // request.
        trust_.SetConnection(block->Id.Get(), block->Status.Get());
    }
    return StatusOnly(Error::Success);
}

std::uint32_t SessionEngine::ProcessTrustStatus(std::uint64_t processId) const
{
    return trust_.ProcessStatus(processId);
}

std::uint32_t SessionEngine::ImageTrustStatus(std::wstring_view imagePath) const
{
    return trust_.ImageStatus(imagePath);
}

std::uint32_t SessionEngine::ConnectionTrustStatus(std::uint64_t connectionId) const
{
    return trust_.ConnectionStatus(connectionId);
}

TrustStates SessionEngine::Trust() const
{
    return trust_.States();
}

bool SessionEngine::IsTrusted(const Actor& actor) const
{
    return trust_.IsTrusted(actor);
}

Device::ControlAnswer SessionEngine::ListModifiedFiles(Actor::Kind kind, std::span<const std::byte> input,
                                                       std::uint32_t outputCapacity)
{
    return WithSession<Request::ModifiedFiles>(input, [&](const Request::ModifiedFiles& block, SimSession& session) {
        const std::uint64_t count = block.Count.Get();
        if (count == 0) {
            return StatusOnly(Error::InvalidParameter);
        }
        // The buffer must have room for the requested count, even if fewer files exist. The count
        // is widened to 64 bits for the sum.
        if (std::uint64_t{outputCapacity} < count * sizeof(Record::ModifiedFile) + Record::kCountSize) {
            return StatusOnly(Error::InsufficientBuffer);
        }
        const auto found = session.modifiedFiles.find(Actor{kind, block.Id.Get()});
        std::span<const ModifiedFileRecord> files;
        // An actor without changed files gives an empty list and success, not an error.
        if (found != session.modifiedFiles.end()) {
            files = found->second;
        }
        // First is limited to the list's size, which keeps the subtraction below from wrapping.
        // With 5 files, First 3 and Count 10, 2 entries are delivered; with First 9, none are.
        const std::uint64_t first = std::min<std::uint64_t>(block.First.Get(), files.size());
        const auto delivered = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, files.size() - first));

        // Just the delivered entries are sent, behind the leading count, so the answer can be
        // shorter than the buffer the client offered.
        std::vector<std::byte> bytes(Record::kCountSize + std::size_t{delivered} * sizeof(Record::ModifiedFile));
        PutU32(bytes, 0, delivered);
        auto* entries = reinterpret_cast<Record::ModifiedFile*>(bytes.data() + Record::kCountSize);
        for (std::uint32_t i = 0; i < delivered; ++i) {
            const ModifiedFileRecord& file = files[first + i];
            // One name that its field does not accept fails the whole request; no partial list
            // goes out.
            if (!entries[i].Path.SetText(file.pathOnVolume) || !entries[i].VolumeName.SetText(file.volumeName)) {
                return StatusOnly(Error::FilenameExceedRange);
            }
        }
        return Output(std::move(bytes));
    });
}

Device::ControlAnswer SessionEngine::CountModifiedFiles(Actor::Kind kind, std::span<const std::byte> input,
                                                        std::uint32_t outputCapacity)
{
    return WithSession<Request::SessionAndId>(input, [&](const Request::SessionAndId& block, SimSession& session) {
        if (outputCapacity < Record::kCountSize) {
            return StatusOnly(Error::InsufficientBuffer);
        }
        const auto found = session.modifiedFiles.find(Actor{kind, block.Id.Get()});
        // Gives 0 for an actor that changed nothing, so a client can ask before sizing its list
        // request.
        return U32Output(found == session.modifiedFiles.end() ? 0 : static_cast<std::uint32_t>(found->second.size()));
    });
}

Device::ControlAnswer SessionEngine::CleanupSnapshots(std::span<const std::byte> input)
{
    return WithSession<Request::SessionAndId>(input, [](const Request::SessionAndId& block, SimSession& session) {
        const auto found = session.modifiedFiles.find(Actor::Process(block.Id.Get()));
        if (found != session.modifiedFiles.end()) {
            // Each snapshot must be removed before the list is erased, as the list holds the
            // references to them. Afterwards these files are no longer listed for the process.
            for (const ModifiedFileRecord& file : found->second) {
                session.snapshots.Remove(file.before);
            }
            session.modifiedFiles.erase(found);
        }
        // A process without changed files is a success as well, so the request can be repeated.
        return StatusOnly(Error::Success);
    });
}

Device::ControlAnswer SessionEngine::AddSelfDefenseItem(std::uint32_t requestCode, std::span<const std::byte> input)
{
    using Code = Dll::RequestCode;
    switch (static_cast<Code>(requestCode)) {
    case Code::SelfDefenseAddFileItem:
        return WithSession<Request::SelfDefenseAddFileItem>(
            input, [](const Request::SelfDefenseAddFileItem& block, SimSession& session) {
                const auto mask = TerminatedText(block.Mask);
                if (!mask || mask->empty()) {
                    return StatusOnly(Error::InvalidParameter);
                }
                // File and registry items are appended without looking for an equal one, so
                // repeated adds pile up until a remove takes out every item with that mask.
                session.fileItems.push_back(FileItemRecord{*mask, block.DesiredAccess.Get(),
                                                           block.SoftwareCategory.Get(), block.SoftwareId.Get()});
                return StatusOnly(Error::Success);
            });
    case Code::SelfDefenseAddRegistryItem:
        return WithSession<Request::SelfDefenseAddRegistryItem>(
            input, [](const Request::SelfDefenseAddRegistryItem& block, SimSession& session) {
                const auto keyMask = TerminatedText(block.KeyMask);
                const auto valueMask = TerminatedText(block.ValueMask);
                // The key mask is required, while an empty value mask is allowed and stands for
                // every value of the key.
                if (!keyMask || !valueMask || keyMask->empty()) {
                    return StatusOnly(Error::InvalidParameter);
                }
                session.registryItems.push_back(RegistryItemRecord{*keyMask, *valueMask, block.DesiredAccess.Get(),
                                                                   block.SoftwareCategory.Get(),
                                                                   block.SoftwareId.Get()});
                return StatusOnly(Error::Success);
            });
    case Code::SelfDefenseAddProcessItem: {
        // The pid is pinned on receipt: a later process that gets the same pid is not protected.
        const auto* block = BlockOf<Request::SelfDefenseAddProcessItem>(input);
        std::optional<ProcessHandle> process;
        // The range check comes before the cast: 4294967297 would otherwise become pid 1.
        if (block != nullptr && block->Process.Get() != 0 &&
            block->Process.Get() <= std::numeric_limits<std::uint32_t>::max()) {
            process = ProcessHandle::Open(static_cast<std::uint32_t>(block->Process.Get()));
        }
        // A bad block, a pid out of range and a process that can't be opened all end here, before
        // the session is looked up.
        if (!process) {
            return StatusOnly(Error::InvalidParameter);
        }
        return WithSession<Request::SelfDefenseAddProcessItem>(
            input, [&](const Request::SelfDefenseAddProcessItem& item, SimSession& session) {
                // The pid is read before the handle is moved into the new item.
                const std::uint32_t processId = process->Id();
                // Takes out an older item for the same pid, which may still pin a process that has
                // since ended. There is thus one process item per pid, with the latest rights.
                std::erase_if(session.processItems,
                              [&](const SimProcessItem& existing) { return existing.record.processId == processId; });
                session.processItems.push_back(SimProcessItem{
                    ProcessItemRecord{processId, item.ProcessDesiredAccess.Get(), item.ThreadsDesiredAccess.Get(),
                                      item.SoftwareCategory.Get(), item.SoftwareId.Get()},
                    std::move(process)});
                return StatusOnly(Error::Success);
            });
    }
    default:
        return StatusOnly(Error::InvalidFunction);
    }
}

Device::ControlAnswer SessionEngine::RemoveSelfDefenseItem(std::uint32_t requestCode, std::span<const std::byte> input)
{
    using Code = Dll::RequestCode;
    if (requestCode == static_cast<std::uint32_t>(Code::SelfDefenseRemoveProcessItem)) {
        return WithSession<Request::SessionAndId>(input, [](const Request::SessionAndId& block, SimSession& session) {
            const auto removed = std::erase_if(session.processItems, [&](const SimProcessItem& item) {
                // Compares the recorded pid and not the pinned process, so an item can be removed
                // after its process has ended.
                return item.record.processId == block.Id.Get();
            });
            return StatusOnly(removed != 0 ? Error::Success : Error::NotFound);
        });
    }
    // Dispatch sends three codes here and the process case has returned, so anything but the file
    // code is the registry request.
    const bool file = requestCode == static_cast<std::uint32_t>(Code::SelfDefenseRemoveFileItem);
    return WithSession<Request::SelfDefenseRemoveMask>(
        input, [file](const Request::SelfDefenseRemoveMask& block, SimSession& session) {
            const auto mask = TerminatedText(block.Mask);
            if (!mask) {
                return StatusOnly(Error::InvalidParameter);
            }
            // Takes out every item with that mask text. For the registry only the key mask counts,
            // so items for different values of one key go together.
            const std::size_t removed =
                file ? std::erase_if(session.fileItems,
                                     [&](const FileItemRecord& item) { return SameMask(item.mask, *mask); })
                     : std::erase_if(session.registryItems,
                                     [&](const RegistryItemRecord& item) { return SameMask(item.keyMask, *mask); });
            return StatusOnly(removed != 0 ? Error::Success : Error::NotFound);
        });
}

Device::ControlAnswer SessionEngine::SetFeaturesEnabled(std::span<const std::byte> input)
{
    return WithSession<Request::SetFeaturesEnabled>(
        input, [](const Request::SetFeaturesEnabled& block, SimSession& session) {
            if (block.Enable.Get() != 0) {
                session.features |= block.FeatureMask.Get();
            } else {
                // Clears just the named bits: features 0x5 with mask 0x4 leave 0x1. Bits that are
                // not in the mask keep their state both ways.
                session.features &= ~block.FeatureMask.Get();
            }
            return StatusOnly(Error::Success);
        });
}

Device::ControlAnswer SessionEngine::CountInjectedThreads(std::span<const std::byte> input,
                                                          std::uint32_t outputCapacity)
{
    // The session must exist, but the count is not tied to it: injected threads are recorded once
    // for the whole engine.
    return WithSession<Request::SessionAndId>(input, [&](const Request::SessionAndId& block, SimSession&) {
        if (outputCapacity < Record::kCountSize) {
            return StatusOnly(Error::InsufficientBuffer);
        }
        return U32Output(static_cast<std::uint32_t>(injectedThreads_->LiveThreads(block.Id.Get()).size()));
    });
}

Device::ControlAnswer SessionEngine::ListInjectedThreads(std::span<const std::byte> input,
                                                         std::uint32_t outputCapacity)
{
    using Operation = Dll::InjectedThreadOperation;
    return WithSession<Request::ProcessInjectedThreads>(
        input, [&](const Request::ProcessInjectedThreads& block, SimSession&) {
            const std::uint64_t count = block.Count.Get();
            // Values above Resume are refused here, before the number is cast to the enumeration.
            if (block.Operation.Get() > static_cast<std::uint32_t>(Operation::Resume)) {
                return StatusOnly(Error::InvalidParameter);
            }
            if (std::uint64_t{outputCapacity} < count * Record::kThreadIdSize + Record::kCountSize) {
                return StatusOnly(Error::InsufficientBuffer);
            }
            std::vector<std::uint32_t> threads = injectedThreads_->LiveThreads(block.ProcessId.Get());
            // Cuts the list to what the client asked for before the operation is marked, so only
            // threads that are reported back get marked. With 3 live threads and a count of 2, the
            // third stays as it was.
            if (threads.size() > count) {
                threads.resize(count);
            }
            injectedThreads_->MarkOperation(block.ProcessId.Get(), threads,
                                            static_cast<Operation>(block.Operation.Get()));
            std::vector<std::byte> bytes(Record::kCountSize + threads.size() * Record::kThreadIdSize);
            PutU32(bytes, 0, static_cast<std::uint32_t>(threads.size()));
            for (std::size_t i = 0; i < threads.size(); ++i) {
                // Thread ids follow the count without gaps: entry i lies at the count's size plus
                // i times the id size.
                PutU32(bytes, Record::kCountSize + i * Record::kThreadIdSize, threads[i]);
            }
            return Output(std::move(bytes));
        });
}

Device::ControlAnswer SessionEngine::GetSessionInformation(std::span<const std::byte> input,
                                                           std::uint32_t outputCapacity)
{
    return WithSession<Request::SessionInformation>(
        input, [&](const Request::SessionInformation& block, SimSession& session) {
            // One information class is known; the class is checked before the buffer, so an
            // unknown one is reported whatever the buffer's size.
            if (block.InformationClass.Get() != Dll::kBasicSessionInformation) {
                return StatusOnly(Error::InvalidParameter);
            }
            if (outputCapacity < sizeof(Record::BasicSessionInformation)) {
                return StatusOnly(Error::InsufficientBuffer);
            }
            Record::BasicSessionInformation information;
            information.State.Set(static_cast<std::uint32_t>(session.state));
            information.Features.Set(session.features);
            // 0 stands for no connection, as after a stop.
            information.ConnectionId.Set(session.connection ? session.connection->connectionId : 0);
            information.FileMaskCount.Set(static_cast<std::uint32_t>(session.fileMasks.size()));
            information.ModifiedFileCount.Set(session.ModifiedFileCount());
            information.SnapshotCount.Set(session.snapshots.Count());
            return RecordOutput(information);
        });
}

Device::ControlAnswer SessionEngine::SetStackTraceMode(std::span<const std::byte> input)
{
    return WithSession<Request::SetStackTraceMode>(input, [](const Request::SetStackTraceMode& block, SimSession& session) {
        session.stackTraceMode = block.Mode.Get();
        return StatusOnly(Error::Success);
    });
}

void SessionEngine::AddNetworkConnection(const NetworkConnectionRecord& connection)
{
    std::lock_guard lock(mutex_);
    // A record with a known connection id replaces the earlier one.
    networkConnections_[connection.connectionId] = connection;
}

Device::ControlAnswer SessionEngine::GetNetworkConnectionInformation(std::span<const std::byte> input,
                                                                     std::uint32_t outputCapacity)
{
    const auto* block = BlockOf<Request::IdOnly>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    if (outputCapacity < sizeof(Record::NetworkConnectionInformation)) {
        return StatusOnly(Error::InsufficientBuffer);
    }
    // Held until the record has been copied out, because connection refers into the map and
    // AddNetworkConnection may overwrite it.
    std::lock_guard lock(mutex_);
    const auto found = networkConnections_.find(block->Id.Get());
    if (found == networkConnections_.end()) {
        return StatusOnly(Error::NotFound);
    }
    const NetworkConnectionRecord& connection = found->second;
    Record::NetworkConnectionInformation information;
    // A text that its field does not accept fails the request, so the client gets no shortened
    // address or user.
    if (!information.UserSid.SetText(connection.userSid) || !information.Address.SetText(connection.address)) {
        return StatusOnly(Error::InvalidData);
    }
    information.Port.Set(connection.port);
    information.AddressFamily.Set(connection.addressFamily);
    information.ConnectionId.Set(connection.connectionId);
    information.Value1.Set(connection.value1);
    information.Value2.Set(connection.value2);
    return RecordOutput(information);
}

void SessionEngine::RecordRemoteThread(std::uint64_t sourceProcessId, std::uint64_t targetProcessId,
                                       std::uint32_t threadId, std::uint32_t flags)
{
    {
        // The inner scope frees mutex_ before Broadcast, which takes it again. Recording first
        // means that a client asking for the thread list on this notification finds the thread
        // there.
        std::lock_guard lock(mutex_);
        injectedThreads_->Record(sourceProcessId, targetProcessId, threadId, flags);
    }
    Kernel::Vardeno::Driver::Api::RemoteThreadCreateNotification notification;
    notification.sourceProcessId = sourceProcessId;
    notification.targetProcessId = targetProcessId;
    notification.threadId = threadId;
    notification.flags = flags;
    Broadcast(notification);
}

std::vector<InjectedThreadRecord> SessionEngine::InjectedThreads() const
{
    std::lock_guard lock(mutex_);
    // Returns the records and not just the live threads that the product requests report.
    return injectedThreads_->Records();
}

std::uint32_t SessionEngine::Broadcast(const Kernel::Vardeno::Driver::Api::Notification& notification)
{
    // The connections are copied under the lock and notified without it. A client may send a
    // request before it replies, and that request needs mutex_; holding it here would block both
    // until the wait ends.
    std::vector<ConnectionKey> connections;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, session] : sessions_) {
            if (session->IsStarted()) {
                connections.push_back(*session->connection);
            }
        }
    }
    std::uint32_t replies = 0;
    for (const ConnectionKey& connection : connections) {
        // A session may have stopped since the copy was made; without a reply it is simply not
        // counted. Two sessions on one connection cause two notifications.
        if (notifier_.Notify(connection, notification)) {
            ++replies;
        }
    }
    return replies;
}

// Copies the sessions into views under the lock, so the caller can read them at leisure while the
// engine goes on changing its own.
std::vector<SessionView> SessionEngine::Sessions() const
{
    std::lock_guard lock(mutex_);
    std::vector<SessionView> views;
    for (const auto& [id, session] : sessions_) {
        SessionView view;
        // Assigns just the shared base part; the fields outside it are filled in one by one below.
        static_cast<SessionSetup&>(view) = *session;
        view.id = id;
        for (const SimProcessItem& item : session->processItems) {
            // The record alone is copied; the pinned process handle stays with the session.
            view.processItems.push_back(item.record);
        }
        view.modifiedFiles.assign(session->modifiedFiles.begin(), session->modifiedFiles.end());
        view.snapshotFolder = session->snapshotFolder;
        view.snapshotCount = session->snapshots.Count();
        views.push_back(std::move(view));
    }
    return views;
}

}  // namespace Morvane::Platform::DriverSim
