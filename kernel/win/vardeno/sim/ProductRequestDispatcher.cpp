/*
 * Answers the product's control requests: picks a handler by request code, reads the input as that
 * request's block, then reads or changes the tables it was given. Most requests that name a
 * session run their work inside WithSession; creating, starting, stopping, deleting and restoring
 * pass the session id on instead. Process, trust and network connection requests need no session.
 * An answer is either a bare status or a success with output bytes, and an exception from a
 * handler becomes a status in HandleProductRequest.
 */
#include "kernel/win/vardeno/sim/ProductRequestDispatcher.h"

#include "contracts/vardeno/DriverRecords.h"
#include "contracts/vardeno/RequestBlocks.h"
#include "kernel/win/vardeno/sim/FileRestorer.h"
#include "kernel/win/vardeno/sim/InjectedThreadTable.h"
#include "kernel/win/vardeno/sim/NetworkConnectionTable.h"
#include "kernel/win/vardeno/sim/ProcessInformationRecord.h"
#include "kernel/win/vardeno/sim/RetainedProcessRecords.h"
#include "kernel/win/vardeno/sim/RequestReading.h"
#include "kernel/win/vardeno/sim/SessionTable.h"
#include "kernel/win/vardeno/sim/TrustTable.h"
#include "kernel/win/vardeno/sim/WatchLists.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Morvane::Platform::DriverSim {

namespace Dll = Kernel::Vardeno::Dll;
namespace Request = Dll::Request;
namespace Record = Dll::Record;

namespace {

Device::ControlAnswer Output(std::vector<std::byte> bytes)
{
    // Read before the move below, after which the vector no longer tells the size.
    const auto size = static_cast<std::uint32_t>(bytes.size());
    return Device::ControlAnswer{Error::Success, size, std::move(bytes)};
}

// Copies the object's bytes as they lie in memory, so the record must be trivially copyable and
// laid out exactly as the client reads it.
template <class Record>
Device::ControlAnswer RecordOutput(const Record& record)
{
    std::vector<std::byte> bytes(sizeof(Record));
    std::memcpy(bytes.data(), &record, sizeof(Record));
    return Output(std::move(bytes));
}

// The number goes through the wire type, so its bytes are in the contract's form rather than in
// that of a plain host integer.
Device::ControlAnswer U32Output(std::uint32_t value)
{
    Kernel::Wire::U32 field;
    field.Set(value);
    return RecordOutput(field);
}

// Does not grow the vector: the caller must have sized it so that the field fits at the offset.
void PutU32(std::vector<std::byte>& bytes, std::size_t offset, std::uint32_t value)
{
    Kernel::Wire::U32 field;
    field.Set(value);
    std::memcpy(bytes.data() + offset, &field, sizeof(field));
}

}  // namespace

ProductRequestDispatcher::ProductRequestDispatcher(SessionTable& sessions, TrustTable& trust, FileRestorer& restorer,
                                                   InjectedThreadTable& injectedThreads,
                                                   NetworkConnectionTable& networkConnections,
                                                   RetainedProcessRecords& retained)
    : sessions_(sessions),
      trust_(trust),
      restorer_(restorer),
      injectedThreads_(injectedThreads),
      networkConnections_(networkConnections),
      retained_(retained)
{
}

Device::ControlAnswer ProductRequestDispatcher::HandleProductRequest(std::uint32_t requestCode, Input input,
                                                          std::uint32_t outputCapacity,
                                                          const Device::PeerCredentials& peer)
{
    // No exception may leave here, since the client is owed a status for its request. Lack of
    // memory is caught first to keep its own code; the catch-all would otherwise report it as an
    // internal error.
    try {
        return Dispatch(requestCode, input, outputCapacity, peer);
    } catch (const std::bad_alloc&) {
        return StatusOnly(Error::NotEnoughMemory);
    } catch (...) {
        return StatusOnly(Error::InternalError);
    }
}

Device::ControlAnswer ProductRequestDispatcher::Dispatch(std::uint32_t requestCode, Input input,
                                              std::uint32_t outputCapacity, const Device::PeerCredentials& peer)
{
    using Code = Dll::RequestCode;
    // A number that no case names falls out of the switch and is answered with InvalidFunction, so
    // a new request needs a case here before its handler can be reached.
    switch (static_cast<Code>(requestCode)) {
    case Code::CreateSession:
        return CreateSession(input, peer);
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
    // These three share a handler, which looks at the code again because the image request has a
    // block of its own.
    case Code::SetProcessTrustStatus:
    case Code::SetImageFileTrustStatus:
    case Code::SetConnectionTrustStatus:
        return SetTrustStatus(requestCode, input);
    case Code::RestoreFilesModifiedByProcess:
        return RestoreFiles(input);
    // The process and connection forms differ just in the kind of actor, which becomes part of the
    // key under which the files are looked up.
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
    return StatusOnly(Error::InvalidFunction);
}

// Runs the action on the session that the block names. Block must have a SessionId, and the action
// must return a ControlAnswer. The client can tell the two failures apart: input that does not
// give a block is InvalidParameter, while a session that is not found is FileNotFound. Handlers
// built on this therefore report a missing session before they look at their own fields or at the
// output capacity.
template <class Block, class Action>
Device::ControlAnswer ProductRequestDispatcher::WithSession(Input input, Action&& action)
{
    const auto* block = BlockOf<Block>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    // The action gets references to the block in the input and to the session, so it must not keep
    // either beyond the call.
    auto answer = sessions_.WithSession(block->SessionId, [&](DriverSession& session) { return action(*block, session); });
    return answer ? std::move(*answer) : StatusOnly(Error::FileNotFound);
}

Device::ControlAnswer ProductRequestDispatcher::CreateSession(Input input, const Device::PeerCredentials& peer)
{
    const auto* block = BlockOf<Request::CreateSession>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    SessionParametersRecord parameters;
    const auto storageVolume = TerminatedText(block->StorageVolume);
    const auto recoveredFilesFolder = TerminatedText(block->RecoveredFilesFolder);
    // A text that yields no value is refused, but an empty one passes, unlike the masks added
    // below, which must have content.
    if (!storageVolume || !recoveredFilesFolder) {
        return StatusOnly(Error::InvalidParameter);
    }
    parameters.storageVolume = *storageVolume;
    parameters.recoveredFilesFolder = *recoveredFilesFolder;
    parameters.storageSize = block->StorageSize.Get();
    parameters.maxFiles = block->MaxFiles.Get();
    parameters.maxFileSize = block->MaxFileSize.Get();

    // The owner is taken from the peer's credentials and not from the block, so a client cannot
    // create a session in another process's name.
    return StatusOnly(sessions_.Create(block->SessionId, std::move(parameters),
                                       SessionClient::Of(static_cast<std::uint32_t>(peer.pid), peer.uid)));
}

Device::ControlAnswer ProductRequestDispatcher::StartSession(Input input, const Device::PeerCredentials& peer)
{
    const auto* block = BlockOf<Request::StartSession>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    // The block gives just the connection id; the process id comes from the peer. A client with
    // pid 4242 that sends id 7 gets the key {4242, 7}, which differs from id 7 of another process.
    // This must match the key read from the connect context, or the session would not be tied to
    // its port connection.
    const ConnectionKey connection{static_cast<std::uint64_t>(peer.pid), block->ConnectionId.Get()};
    return StatusOnly(sessions_.Start(block->SessionId, connection, block->Features.Get()));
}

Device::ControlAnswer ProductRequestDispatcher::StopSession(Input input)
{
    const auto* block = BlockOf<Request::SessionOnly>(input);
    // The table's own status goes back unchanged, so whether a session may be stopped in its
    // present state is decided there.
    return StatusOnly(block != nullptr ? sessions_.Stop(block->SessionId) : Error::InvalidParameter);
}

Device::ControlAnswer ProductRequestDispatcher::DeleteSession(Input input)
{
    const auto* block = BlockOf<Request::SessionOnly>(input);
    // Same block as for stopping; the two requests differ by their code alone.
    return StatusOnly(block != nullptr ? sessions_.Delete(block->SessionId) : Error::InvalidParameter);
}

Device::ControlAnswer ProductRequestDispatcher::AddFileMask(Input input)
{
    return WithSession<Request::AddFileMask>(input, [](const Request::AddFileMask& block, DriverSession& session) {
        const auto mask = TerminatedText(block.Mask);
        // Two cases are refused together: a field that gives no text, and a text with nothing in
        // it.
        if (!mask || mask->empty()) {
            return StatusOnly(Error::InvalidParameter);
        }
        PutFileMask(session, FileMaskRecord{*mask, block.MaskType.Get(), block.RangeStart.Get(), block.RangeSize.Get()});
        return StatusOnly(Error::Success);
    });
}

Device::ControlAnswer ProductRequestDispatcher::RemoveFileMask(Input input)
{
    return WithSession<Request::RemoveFileMask>(input, [](const Request::RemoveFileMask& block, DriverSession& session) {
        const auto mask = TerminatedText(block.Mask);
        // An empty mask is not refused here, unlike when adding: it is looked up as any other and
        // ends in NotFound if no entry matches.
        if (!mask) {
            return StatusOnly(Error::InvalidParameter);
        }
        // The namespace has to be written out: inside this class the plain name finds the member
        // function, which hides the free one.
        return StatusOnly(DriverSim::RemoveFileMask(session, *mask, block.MaskType.Get()) ? Error::Success : Error::NotFound);
    });
}

Device::ControlAnswer ProductRequestDispatcher::GetProcessInformation(Input input,
                                                           std::uint32_t outputCapacity)
{
    const auto* block = BlockOf<Request::IdOnly>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    // Checked before the process is opened and its image hashed, so a buffer that is too small
    // costs none of that work.
    if (outputCapacity < sizeof(Record::ProcessInformation)) {
        return StatusOnly(Error::InsufficientBuffer);
    }
    const std::uint64_t processId = block->Id.Get();
    std::vector<std::byte> bytes;
    std::optional<FileIdentity> described;
    std::uint32_t status = BuildProcessInformation(processId, trust_.ProcessStatus(processId), bytes, &described);
    // The image is noted only after a record was built and when its file could be identified; for
    // a record from the retained ones below nothing is noted.
    if (status == Error::Success && described) {
        // What the product judges the process by: a status it sets next is given for this image.
        trust_.NoteDescribed(processId, *described);
    }
    // Other errors skip this: when the process could not be opened for want of a descriptor it may
    // still run, and an older record must not stand in for it. The client gets that error and can
    // ask again.
    if (status == Error::InvalidParameter || status == Error::InternalError) {
        // Ended: described as it was when a notice about it was queued (an ended process whose
        // parent has not collected it yet still holds its pid, but its image can no longer be
        // read); never by the process that holds its pid now, which has an id of its own.
        std::vector<std::byte> ended;
        // Written into a vector of its own and taken over on success alone; otherwise the first
        // status stands, so 87 or 1359 still reaches the client.
        if (retained_.EndedRecord(processId, trust_.ProcessStatus(processId), ended) == Error::Success) {
            bytes = std::move(ended);
            status = Error::Success;
        }
    }
    return status == Error::Success ? Output(std::move(bytes)) : StatusOnly(status);
}

// Sets the status of an image by its path, or of a process or connection by its id. The code
// decides which block the input is read as, so it must be tested before the input is.
Device::ControlAnswer ProductRequestDispatcher::SetTrustStatus(std::uint32_t requestCode, Input input)
{
    if (requestCode == static_cast<std::uint32_t>(Dll::RequestCode::SetImageFileTrustStatus)) {
        const auto* block = BlockOf<Request::SetImageFileTrustStatus>(input);
        // A missing block and a missing text both become an empty optional, so the single test
        // below covers both.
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
    // Dispatch sends three codes here and the image one has returned above, so what is left for
    // the else branch is the connection.
    if (requestCode == static_cast<std::uint32_t>(Dll::RequestCode::SetProcessTrustStatus)) {
        trust_.SetProcess(block->Id.Get(), block->Status.Get());
    } else {
        trust_.SetConnection(block->Id.Get(), block->Status.Get());
    }
    return StatusOnly(Error::Success);
}

Device::ControlAnswer ProductRequestDispatcher::RestoreFiles(Input input)
{
    const auto* block = BlockOf<Request::SessionAndId>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    // The restorer is given the session id rather than a session, so this handler does not use
    // WithSession and the restorer's status covers an unknown session too.
    return StatusOnly(restorer_.Restore(block->SessionId, block->Id.Get()));
}

// Lists one page of the files recorded for an actor, from index First and at most Count of them.
// The output is the number delivered followed by that many entries.
Device::ControlAnswer ProductRequestDispatcher::ListModifiedFiles(Actor::Kind kind, Input input,
                                                       std::uint32_t outputCapacity)
{
    return WithSession<Request::ModifiedFiles>(input, [&](const Request::ModifiedFiles& block, DriverSession& session) {
        const std::uint64_t count = block.Count.Get();
        // A page of no entries is refused rather than answered with an empty list; the count
        // request exists for asking how many there are.
        if (count == 0) {
            return StatusOnly(Error::InvalidParameter);
        }
        // The room is measured by the entries asked for, not by those found: asking for 100 with
        // room for 3 fails even when the actor has 2 files.
        if (std::uint64_t{outputCapacity} < count * sizeof(Record::ModifiedFile) + Record::kCountSize) {
            return StatusOnly(Error::InsufficientBuffer);
        }
        const auto found = session.modifiedFiles.find(Actor{kind, block.Id.Get()});
        // The service lists a process's files when it detects it and before it restores them.
        SnapshotRoom::RestoreOwed(session, Actor{kind, block.Id.Get()});
        // Stays empty for an actor without an entry, which then gets a success with a count of 0,
        // unless its records were let go.
        std::span<const ModifiedFileRecord> files;
        if (found != session.modifiedFiles.end()) {
            files = found->second;
        } else if (session.room.Forgotten(Actor{kind, block.Id.Get()})) {
            return StatusOnly(Error::NotFound);  // its records were let go: they cannot be listed
        }
        // First is held to the list's size, so the subtraction below cannot wrap. With 10 files,
        // First 8 and Count 5, first is 8 and min(5, 10 - 8) = 2 entries are delivered. With First
        // 20, first becomes 10 and 0 are delivered, which tells a client that pages through the
        // list that it has reached the end.
        const std::uint64_t first = std::min<std::uint64_t>(block.First.Get(), files.size());
        const auto delivered = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, files.size() - first));

        // Sized by what is delivered and zeroed on creation, so parts of an entry that its texts
        // do not fill hold no leftover memory.
        std::vector<std::byte> bytes(Record::kCountSize + std::size_t{delivered} * sizeof(Record::ModifiedFile));
        PutU32(bytes, 0, delivered);
        auto* entries = reinterpret_cast<Record::ModifiedFile*>(bytes.data() + Record::kCountSize);
        for (std::uint32_t i = 0; i < delivered; ++i) {
            const ModifiedFileRecord& file = files[first + i];
            // One path or volume name that does not fit its field fails the whole page; a cut path
            // would name another file.
            if (!entries[i].Path.SetText(file.pathOnVolume) || !entries[i].VolumeName.SetText(file.volumeName)) {
                return StatusOnly(Error::FilenameExceedRange);
            }
        }
        return Output(std::move(bytes));
    });
}

// Gives the full number of recorded files, with no paging, so a client can size its buffer before
// it lists them.
Device::ControlAnswer ProductRequestDispatcher::CountModifiedFiles(Actor::Kind kind, Input input,
                                                        std::uint32_t outputCapacity)
{
    return WithSession<Request::SessionAndId>(input, [&](const Request::SessionAndId& block, DriverSession& session) {
        if (outputCapacity < Record::kCountSize) {
            return StatusOnly(Error::InsufficientBuffer);
        }
        const auto found = session.modifiedFiles.find(Actor{kind, block.Id.Get()});
        SnapshotRoom::RestoreOwed(session, Actor{kind, block.Id.Get()});
        // Records that were let go must not look like an actor that changed nothing: the first is
        // NotFound, the second a success with 0.
        if (found == session.modifiedFiles.end() && session.room.Forgotten(Actor{kind, block.Id.Get()})) {
            return StatusOnly(Error::NotFound);
        }
        return U32Output(found == session.modifiedFiles.end() ? 0 : static_cast<std::uint32_t>(found->second.size()));
    });
}

// Drops the snapshots and records kept for a process. The changed files themselves are not written
// here, and afterwards the process is listed as having none recorded.
Device::ControlAnswer ProductRequestDispatcher::CleanupSnapshots(Input input)
{
    return WithSession<Request::SessionAndId>(input, [](const Request::SessionAndId& block, DriverSession& session) {
        const Actor actor = Actor::Process(block.Id.Get());
        const auto found = session.modifiedFiles.find(actor);
        if (found != session.modifiedFiles.end()) {
            for (const ModifiedFileRecord& file : found->second) {
                // Has to run before the erase below, because the records hold the only reference
                // used here to find each snapshot.
                session.snapshots.Remove(file.before);
            }
            session.room.Removed(actor);
            session.modifiedFiles.erase(found);
            // Paths are kept per actor beside the file records, so both entries go together; a
            // path left behind would outlive the record it belongs to.
            session.modifiedPaths.erase(actor);
        }
        // A process without records gets the same answer, so repeating the request changes nothing
        // and still succeeds.
        return StatusOnly(Error::Success);
    });
}

// Adds a file, registry or process item to the session's protection lists. The three blocks
// differ, so each case reads its own; the process case has to open the process first.
Device::ControlAnswer ProductRequestDispatcher::AddSelfDefenseItem(std::uint32_t requestCode, Input input)
{
    using Code = Dll::RequestCode;
    switch (static_cast<Code>(requestCode)) {
    case Code::SelfDefenseAddFileItem:
        return WithSession<Request::SelfDefenseAddFileItem>(
            input, [](const Request::SelfDefenseAddFileItem& block, DriverSession& session) {
                const auto mask = TerminatedText(block.Mask);
                if (!mask || mask->empty()) {
                    return StatusOnly(Error::InvalidParameter);
                }
                AddFileItem(session, FileItemRecord{*mask, block.DesiredAccess.Get(), block.SoftwareCategory.Get(),
                                                    block.SoftwareId.Get()});
                return StatusOnly(Error::Success);
            });
    case Code::SelfDefenseAddRegistryItem:
        return WithSession<Request::SelfDefenseAddRegistryItem>(
            input, [](const Request::SelfDefenseAddRegistryItem& block, DriverSession& session) {
                const auto keyMask = TerminatedText(block.KeyMask);
                const auto valueMask = TerminatedText(block.ValueMask);
                // The key mask must have content, while the value mask may be empty but must still
                // be a readable text.
                if (!keyMask || !valueMask || keyMask->empty()) {
                    return StatusOnly(Error::InvalidParameter);
                }
                AddRegistryItem(session, RegistryItemRecord{*keyMask, *valueMask, block.DesiredAccess.Get(),
                                                            block.SoftwareCategory.Get(), block.SoftwareId.Get()});
                return StatusOnly(Error::Success);
            });
    case Code::SelfDefenseAddProcessItem: {
        // The pid is pinned on receipt: a later process that gets the same pid is not protected.
        const auto* block = BlockOf<Request::SelfDefenseAddProcessItem>(input);
        // Stays empty when the block is missing, when the id is 0 or above 32 bits, or when no
        // such process runs.
        std::optional<ProcessHandle> process;
        // The range is checked before the narrowing cast: 4294971538 would otherwise be cut to
        // 4242 and protect an unrelated process.
        if (block != nullptr && block->Process.Get() != 0 &&
            block->Process.Get() <= std::numeric_limits<std::uint32_t>::max()) {
            process = ProcessHandle::Open(static_cast<std::uint32_t>(block->Process.Get()));
            if (!process && !NoSuchProcess(GetLastError())) {
                return StatusOnly(GetLastError());  // it may run: it could not be opened (no descriptor free)
            }
        }
        // The causes that leave the handle empty share one answer. It comes before the session is
        // looked up, so a bad id in an unknown session is InvalidParameter and not FileNotFound.
        if (!process) {
            return StatusOnly(Error::InvalidParameter);
        }
        return WithSession<Request::SelfDefenseAddProcessItem>(
            input, [&](const Request::SelfDefenseAddProcessItem& item, DriverSession& session) {
                // Read while the optional still owns the handle, which is moved into the item
                // below; the lambda captures it by reference so that the move is possible.
                const std::uint32_t processId = process->Id();
                PutProtectedProcess(session, ProtectedProcess{ProcessItemRecord{processId, item.ProcessDesiredAccess.Get(),
                                                                                item.ThreadsDesiredAccess.Get(),
                                                                                item.SoftwareCategory.Get(),
                                                                                item.SoftwareId.Get()},
                                                              std::move(process)});
                return StatusOnly(Error::Success);
            });
    }
    // Not reached through Dispatch, which sends just the three codes above; a fourth item kind
    // would need its own case here.
    default:
        return StatusOnly(Error::InvalidFunction);
    }
}

// File and registry items are removed by mask and process items by id, so the code decides how the
// input is read.
Device::ControlAnswer ProductRequestDispatcher::RemoveSelfDefenseItem(std::uint32_t requestCode, Input input)
{
    using Code = Dll::RequestCode;
    if (requestCode == static_cast<std::uint32_t>(Code::SelfDefenseRemoveProcessItem)) {
        return WithSession<Request::SessionAndId>(input, [](const Request::SessionAndId& block, DriverSession& session) {
            // No process is opened in this handler, unlike when adding, so an item can be named
            // after its process has ended.
            return StatusOnly(RemoveProtectedProcess(session, block.Id.Get()) ? Error::Success : Error::NotFound);
        });
    }
    // With the process code handled above, a code that is not the file one means the registry
    // list.
    const bool file = requestCode == static_cast<std::uint32_t>(Code::SelfDefenseRemoveFileItem);
    return WithSession<Request::SelfDefenseRemoveMask>(
        input, [file](const Request::SelfDefenseRemoveMask& block, DriverSession& session) {
            const auto mask = TerminatedText(block.Mask);
            if (!mask) {
                return StatusOnly(Error::InvalidParameter);
            }
            // One mask alone names the item: for the registry the request carries no value mask,
            // though adding takes one.
            const bool removed = file ? RemoveFileItem(session, *mask) : RemoveRegistryItem(session, *mask);
            return StatusOnly(removed ? Error::Success : Error::NotFound);
        });
}

Device::ControlAnswer ProductRequestDispatcher::SetFeaturesEnabled(Input input)
{
    return WithSession<Request::SetFeaturesEnabled>(
        input, [](const Request::SetFeaturesEnabled& block, DriverSession& session) {
            // Only bits in the mask change, and a nonzero Enable of whatever value switches them
            // on. With features 0x5 and mask 0x6, enabling gives 0x7 and disabling gives 0x1.
            if (block.Enable.Get() != 0) {
                session.features |= block.FeatureMask.Get();
            } else {
                session.features &= ~block.FeatureMask.Get();
            }
            return StatusOnly(Error::Success);
        });
}

// The session must exist but is otherwise unused: the threads come from a table that belongs to no
// single session, so each session gets the same view of a process.
Device::ControlAnswer ProductRequestDispatcher::CountInjectedThreads(Input input,
                                                          std::uint32_t outputCapacity)
{
    return WithSession<Request::SessionAndId>(input, [&](const Request::SessionAndId& block, DriverSession&) {
        if (outputCapacity < Record::kCountSize) {
            return StatusOnly(Error::InsufficientBuffer);
        }
        // Counts live threads at the time of the call; the number may differ by the time the
        // client asks for the list.
        return U32Output(static_cast<std::uint32_t>(injectedThreads_.LiveThreads(block.Id.Get()).size()));
    });
}

// Returns thread ids of a process for the operation the block names, as a count followed by the
// ids.
Device::ControlAnswer ProductRequestDispatcher::ListInjectedThreads(Input input,
                                                         std::uint32_t outputCapacity)
{
    using Operation = Dll::InjectedThreadOperation;
    return WithSession<Request::ProcessInjectedThreads>(
        input, [&](const Request::ProcessInjectedThreads& block, DriverSession&) {
            const std::uint64_t count = block.Count.Get();
            // Checked on the raw number before it is cast to the enumeration, so a value above
            // Resume does not reach the table.
            if (block.Operation.Get() > static_cast<std::uint32_t>(Operation::Resume)) {
                return StatusOnly(Error::InvalidParameter);
            }
            // Room is needed for the number asked for, even if fewer threads exist. It is checked
            // before the table is called, so a request refused for its buffer has no effect on
            // threads. A count of 0 passes, unlike when listing files, and needs room for the
            // count field alone.
            if (std::uint64_t{outputCapacity} < count * Record::kThreadIdSize + Record::kCountSize) {
                return StatusOnly(Error::InsufficientBuffer);
            }
            // The check above covers the answer only as long as the table returns no more than the
            // count it is given.
            const std::vector<std::uint32_t> threads = injectedThreads_.ListForOperation(
                block.ProcessId.Get(), static_cast<std::size_t>(count), static_cast<Operation>(block.Operation.Get()));
            std::vector<std::byte> bytes(Record::kCountSize + threads.size() * Record::kThreadIdSize);
            PutU32(bytes, 0, static_cast<std::uint32_t>(threads.size()));
            for (std::size_t i = 0; i < threads.size(); ++i) {
                // Ids follow the count without gaps: the first lies at kCountSize, the next
                // kThreadIdSize bytes later.
                PutU32(bytes, Record::kCountSize + i * Record::kThreadIdSize, threads[i]);
            }
            return Output(std::move(bytes));
        });
}

// Gives a session's state, features, connection and counters as one fixed record. The class is
// checked before the buffer, because the size needed is that of the class's record.
Device::ControlAnswer ProductRequestDispatcher::GetSessionInformation(Input input,
                                                           std::uint32_t outputCapacity)
{
    return WithSession<Request::SessionInformation>(
        input, [&](const Request::SessionInformation& block, DriverSession& session) {
            if (block.InformationClass.Get() != Dll::kBasicSessionInformation) {
                return StatusOnly(Error::InvalidParameter);
            }
            if (outputCapacity < sizeof(Record::BasicSessionInformation)) {
                return StatusOnly(Error::InsufficientBuffer);
            }
            Record::BasicSessionInformation information;
            information.State.Set(static_cast<std::uint32_t>(session.state));
            information.Features.Set(session.features);
            // A session without a connection reports 0, since the record has no other field to say
            // so.
            information.ConnectionId.Set(session.connection ? session.connection->connectionId : 0);
            information.FileMaskCount.Set(static_cast<std::uint32_t>(session.fileMasks.size()));
            information.ModifiedFileCount.Set(session.ModifiedFileCount());
            information.SnapshotCount.Set(session.snapshots.Count());
            return RecordOutput(information);
        });
}

Device::ControlAnswer ProductRequestDispatcher::SetStackTraceMode(Input input)
{
    return WithSession<Request::SetStackTraceMode>(input, [](const Request::SetStackTraceMode& block, DriverSession& session) {
        // The new mode replaces the old one outright, unlike the feature mask, which changes just
        // the bits it names.
        session.stackTraceMode = block.Mode.Get();
        return StatusOnly(Error::Success);
    });
}

// Looks a connection up by id in a table apart from the sessions, so the block carries no session
// id and a client without a session can ask.
Device::ControlAnswer ProductRequestDispatcher::GetNetworkConnectionInformation(Input input,
                                                                     std::uint32_t outputCapacity)
{
    const auto* block = BlockOf<Request::IdOnly>(input);
    if (block == nullptr) {
        return StatusOnly(Error::InvalidParameter);
    }
    if (outputCapacity < sizeof(Record::NetworkConnectionInformation)) {
        return StatusOnly(Error::InsufficientBuffer);
    }
    const auto found = networkConnections_.Find(block->Id.Get());
    // An id the table does not hold is NotFound, kept apart from the InvalidParameter given for a
    // bad block.
    if (!found) {
        return StatusOnly(Error::NotFound);
    }
    const NetworkConnectionRecord& connection = *found;
    Record::NetworkConnectionInformation information;
    // A SID or address that its field cannot take fails the whole request, so the client does not
    // get a shortened one that reads as valid.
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

}  // namespace Morvane::Platform::DriverSim
