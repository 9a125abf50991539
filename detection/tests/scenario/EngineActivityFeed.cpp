/*
 * Changes a real file and then tells the engine, on behalf of whichever actor is current.
 * Operations that destroy content read it first, because it can't be recovered for the event once
 * the file has changed. The actor's type then picks the process or the connection form of the
 * engine call, and Reported numbers the event last, so the callback runs after the engine has been
 * called. Context flags are worked out anew for each event, so a remote thread has to be recorded
 * before the activity it should affect.
 */
#include "detection/tests/scenario/EngineActivityFeed.h"

namespace Morvane::Dravik::Tervalis::Detection::TestSupport {

namespace {

using InternalId = Common::ProcessID<Common::InternalTag>;

// Z: is the native root.
std::wstring WindowsFormOf(const std::filesystem::path& native)
{
    std::wstring path = L"Z:" + native.wstring();
    for (wchar_t& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return path;
}

}  // namespace

EngineActivityFeed::EngineActivityFeed(HeuristicsEngineInterface& engine,
                                       Protection::ProcessInfoCollectionInterface& processes,
                                       const std::filesystem::path& drive)
    : ActivityFeed(drive), engine_(engine), processes_(processes)
{
}

// With this feed the internal id and the system-wide id are the same number, the pid. The process
// must still exist, since read_symlink throws when /proc has no entry for it.
ProcessInfo EngineActivityFeed::AnnounceProcess(std::uint64_t pid)
{
    ProcessInfo process;
    process.internalId = InternalId(pid);
    process.systemWideId = Common::ProcessID<Common::SystemWideTag>(pid);
    process.imagePath = WindowsFormOf(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"));
    process.running = true;
    processes_.AddProcess(process);
    return process;
}

ConnectionInfo EngineActivityFeed::AnnounceConnection(std::uint64_t id)
{
    // Unlike a process, the connection goes into no collection; the record is only returned, ready
    // for ActAs.
    ConnectionInfo connection;
    connection.connectionId = id;
    connection.sid = L"S-1-5-21-7-1001";
    connection.address = L"127.0.0.1";
    connection.port = 445;
    return connection;
}

void EngineActivityFeed::RecordRemoteThread(std::uint64_t source, std::uint64_t target, std::uint32_t thread)
{
    // The collection learns who injected into whom, while the set drives the InjectedCode flag in
    // Context. Ten threads in one target leave a single entry in the set.
    processes_.MarkThreadInjection(InternalId(source), InternalId(target), thread);
    injectedTargets_.insert(target);
}

HeuristicsEngineInterface::Context EngineActivityFeed::Context() const
{
    const auto* process = std::get_if<ProcessInfo>(&CurrentActor());
    if (process == nullptr) {
        return {};
    }
    HeuristicsEngineInterface::Context context(FileIOContext::UntrustedProcess);
    if (injectedTargets_.contains(process->internalId.Value())) {
        context.Set(FileIOContext::InjectedCode);
    }
    return context;
}

void EngineActivityFeed::Create(const std::wstring& name)
{
    // Prepare truncates, so without this check an existing file would be emptied and reported as
    // new.
    if (std::filesystem::exists(Folder() / name)) {
        throw std::runtime_error("the file exists");
    }
    Prepare(name, {});
    // Creation has no connection form here: std::get throws std::bad_variant_access when the actor
    // is a connection.
    engine_.OnFileCreate(PathOf(name), std::get<ProcessInfo>(CurrentActor()), Context());
    Reported();
}

void EngineActivityFeed::Write(const std::wstring& name, std::uint64_t offset, const std::string& bytes)
{
    std::string content = ContentOf(name);
    std::string previous;
    std::uint64_t previousOffset = 0;
    // substr stops at the end of the file: writing 4096 bytes at offset 100 of a 4096-byte file
    // reports 3996 previous bytes. At or past the end there is nothing to report, and the previous
    // offset stays 0.
    if (offset < content.size()) {
        previous = content.substr(offset, bytes.size());
        previousOffset = offset;
    }
    // A write past the end fills the gap with zeros, so 4096 bytes at offset 4096 of an empty file
    // make 8192. Growing first also keeps replace within the string.
    if (content.size() < offset + bytes.size()) {
        content.resize(offset + bytes.size(), '\0');
    }
    content.replace(offset, bytes.size(), bytes);
    Prepare(name, content);
    if (const auto* process = std::get_if<ProcessInfo>(&CurrentActor())) {
        engine_.OnFileAccess(*process, Context(), PathOf(name), std::move(previous), previousOffset, bytes, offset);
    } else {
        engine_.OnConnectionFileAccess(std::get<ConnectionInfo>(CurrentActor()), Context(), PathOf(name),
                                       std::move(previous), previousOffset, bytes, offset);
    }
    Reported();
}

void EngineActivityFeed::Overwrite(const std::wstring& name)
{
    std::string previous = ContentOf(name);
    Prepare(name, {});
    if (const auto* process = std::get_if<ProcessInfo>(&CurrentActor())) {
        engine_.OnFileOverwrite(*process, Context(), PathOf(name), std::move(previous), 0);
    } else {
        engine_.OnConnectionFileOverwrite(std::get<ConnectionInfo>(CurrentActor()), Context(), PathOf(name),
                                          std::move(previous), 0);
    }
    Reported();
}

void EngineActivityFeed::Truncate(const std::wstring& name, std::uint64_t newSize)
{
    const std::string content = ContentOf(name);
    // A new size at or above the old one cuts nothing off, so the event then carries an empty
    // string. Otherwise the cut bytes start at newSize, which is why newSize is also passed right
    // after them.
    std::string cut = newSize < content.size() ? content.substr(newSize) : std::string();
    std::filesystem::resize_file(Folder() / name, newSize);
    if (const auto* process = std::get_if<ProcessInfo>(&CurrentActor())) {
        engine_.OnFileTruncate(*process, Context(), PathOf(name), std::move(cut), newSize, FileTruncateType::EndOfFile,
                               newSize);
    } else {
        engine_.OnConnectionFileTruncate(std::get<ConnectionInfo>(CurrentActor()), Context(), PathOf(name),
                                         std::move(cut), newSize, FileTruncateType::EndOfFile, newSize);
    }
    Reported();
}

void EngineActivityFeed::Delete(const std::wstring& name, bool fullyRead)
{
    std::string previous = ContentOf(name);
    std::filesystem::remove(Folder() / name);
    // fullyRead is passed on as the test gives it; the feed doesn't check it against earlier
    // activity. As with Create, the actor must be a process.
    engine_.OnFileDelete(std::get<ProcessInfo>(CurrentActor()), Context(), PathOf(name), std::move(previous), 0,
                         fullyRead);
    Reported();
}

void EngineActivityFeed::Rename(const std::wstring& oldName, const std::wstring& newName)
{
    std::filesystem::rename(Folder() / oldName, Folder() / newName);
    if (const auto* process = std::get_if<ProcessInfo>(&CurrentActor())) {
        engine_.OnFileRename(*process, Context(), PathOf(oldName), PathOf(newName));
    } else {
        engine_.OnConnectionFileRename(std::get<ConnectionInfo>(CurrentActor()), Context(), PathOf(oldName),
                                       PathOf(newName));
    }
    Reported();
}

}  // namespace Morvane::Dravik::Tervalis::Detection::TestSupport
