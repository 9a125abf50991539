/*
 * Carries out one step and writes its report text. Run identifies the actor, then hands the action
 * to the Do overload for its type, which adds to text_ and either plays a file or folder activity
 * or calls the driver directly. A refusal leaves as StepFailure, with the text written so far
 * still in text_. The overloads share actor_, which Run must set first, and world_, which keeps
 * the processes, connections and whole reads that steps refer to.
 */
#include "kernel/win/vardeno/sim/scenario/StepRunner.h"

#include "kernel/win/vardeno/sim/scenario/ActingProcesses.h"
#include "kernel/win/vardeno/sim/scenario/FileReading.h"
#include "kernel/win/vardeno/sim/scenario/SessionAnswers.h"
#include "kernel/win/vardeno/sim/scenario/StepContent.h"
#include "kernel/win/vardeno/sim/scenario/StepFileChecks.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <filesystem>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

std::string Utf8(const std::wstring& text)
{
    return Text::WideToUtf8(text);
}

std::u16string Utf16(const std::wstring& text)
{
    return Text::WideToUtf16(text);
}

// The kernel form of a registry key the driver reports: a client-form root is turned into its
// kernel root; anything else goes out as written.
std::u16string KernelKey(const std::string& key)
{
    const std::wstring wide = Text::Utf8ToWide(key);
    // Each client root ends in a backslash, so only a complete root followed by a subkey matches:
    // HKLM\Software becomes \REGISTRY\MACHINE\Software, while a bare HKLM goes out as written.
    static const std::pair<const wchar_t*, const wchar_t*> roots[] = {
        {L"HKEY_LOCAL_MACHINE\\", L"\\REGISTRY\\MACHINE\\"},
        {L"HKLM\\", L"\\REGISTRY\\MACHINE\\"},
        {L"HKEY_USERS\\", L"\\REGISTRY\\USER\\"},
        {L"HKU\\", L"\\REGISTRY\\USER\\"},
    };
    for (const auto& [client, kernel] : roots) {
        if (Text::StartsWithNoCase(wide, client)) {
            // The match ignores case but the remainder keeps its own, so hklm\Soft gives
            // \REGISTRY\MACHINE\Soft.
            return Utf16(kernel + wide.substr(std::wcslen(client)));
        }
    }
    return Utf16(wide);
}

}  // namespace

// The actor has to be known before the visit, because the overloads take their label and ids from
// actor_. A kind that names no actor must not rely on it.
void StepRunner::Run()
{
    if (step_.actor) {
        actor_ = IdentifyActor(world_, pids_, *step_.actor);
    }
    // The action's type selects the overload, so each alternative of StepAction needs a matching
    // Do for this to compile.
    std::visit([this](const auto& action) { Do(action); }, step_.action);
}

// The second argument is the wording for an outcome that no session had a part in.
void StepRunner::Report(const DriverOutcome& outcome, const char* nobody)
{
    text_ << DescribeAnswers(outcome, nobody);
}

// Writes the answers but does not act on a denial; the outcome goes back to the caller for that.
// Steps that a denial should fail go through NotifyAndObey.
DriverOutcome StepRunner::Notify(const Api::Notification& notification)
{
    DriverOutcome outcome = driver_.Notify(notification);
    Report(outcome, "no session to tell");
    return outcome;
}

// Notify has already written the answers when this throws, so a denied step still shows what the
// sessions said.
void StepRunner::NotifyAndObey(const Api::Notification& notification)
{
    if (const DriverOutcome outcome = Notify(notification); !outcome.deniedBy.empty()) {
        throw StepFailure("access denied by session " + outcome.deniedBy);
    }
}

// Opens the step's text with verb, subject and actor, so it has to run before an overload adds its
// details. Start, stop, connect and wait have no actor and write their opening themselves.
void StepRunner::Subject(const std::string& what)
{
    text_ << step_.verb << " " << what;
    if (step_.actor) {
        text_ << " by " << actor_.label;
    }
}

ResolvedPath StepRunner::Resolve(const std::string& path)
{
    return ResolveScenarioPath(path, world_.HostFilesRule());
}

ResolvedPath StepRunner::File(const std::string& path, Use use)
{
    ResolvedPath file = Resolve(path);
    // Written before the checks, so that the report of a refused step still names the file.
    Subject(Utf8(file.windowsPath));
    // An asked step only tells the driver of an access and does not touch the file, so the limits
    // on what may be read or changed do not apply to it.
    if (use != Use::Asked) {
        CheckIsFile(path, file);
        CheckSingleLink(path, file);
    }
    return file;
}

// Fills in what the kinds of file activity have in common; the caller adds the data, offset,
// second path or other details of its own kind.
FileActivity StepRunner::Activity(FileActivity::Kind kind, const ResolvedPath& file)
{
    FileActivity activity;
    activity.kind = kind;
    activity.path = file.windowsPath;
    activity.operationFlags = step_.operationFlags;
    return activity;
}

// Turns the outcome of a file or folder change into report text or a failure. The denial is tested
// first, so that it is reported with the session's name whatever the status says.
void StepRunner::Carried(const DriverOutcome& outcome, const std::string& thing)
{
    if (!outcome.deniedBy.empty()) {
        // The answers go into the text before the throw; a failed status below throws without
        // them.
        Report(outcome, "");
        throw StepFailure("access denied by session " + outcome.deniedBy + "; the " + thing + " is left as it was");
    }
    if (outcome.status != Error::Success) {
        throw StepFailure(Text::WideToUtf8(Win32ErrorText(outcome.status)) + "; the " + thing + " is left as it was");
    }
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // throughout the call.
    Report(outcome, ("no session watches the " + thing).c_str());
}

// Both paths are resolved before the text is begun, and both are checked before anything changes.
// The first file is the subject; the caller adds the second to the text.
std::pair<ResolvedPath, ResolvedPath> StepRunner::FilePair(const std::string& first, const std::string& second)
{
    std::pair<ResolvedPath, ResolvedPath> files{Resolve(first), Resolve(second)};
    Subject(Utf8(files.first.windowsPath));
    CheckIsFile(first, files.first);
    CheckIsFile(second, files.second);
    CheckSingleLink(first, files.first);
    CheckSingleLink(second, files.second);
    // Windows cannot rename a file to another volume without copying it, so such a pair is
    // refused. The test goes by volume device and ignores case.
    if (!Text::EqualsNoCase(files.first.volumeDevice, files.second.volumeDevice)) {
        throw StepFailure("the files " + Utf8(files.first.windowsPath) + " and " +
                          Utf8(files.second.windowsPath) + " are on different volumes");
    }
    return files;
}

void StepRunner::Do(const StartStep& start)
{
    std::filesystem::path program;
    if (start.helper) {
        // the stand-in's own program, which ScenarioProcesses knows
    } else if (!start.program.empty() && start.program.front() == '/') {
        // A leading slash marks a path already in the host's form, such as /usr/bin/true, which is
        // used unchanged. Other programs are taken as Windows paths and mapped, which fails when
        // the path is on no known drive.
        program = start.program;
    } else if (auto native = Fs::ToNativePath(Text::Utf8ToWide(start.program))) {
        program = *native;
    } else {
        throw StepFailure("program \"" + start.program + "\" is not on a drive of the machine");
    }
    // The process is started before anything is reported, because its pid, threads and ids are
    // known only from the record that comes back.
    const StartedProcess process = world_.Processes().Start(
        start.process, program, start.arguments, StartOptions{start.parent, start.threads, start.helper, start.busy});
    text_ << "start " << start.process << ": pid " << process.pid << ", " << process.program.string();
    for (const auto& argument : process.arguments) {
        text_ << " " << argument;
    }
    if (!start.parent.empty()) {
        text_ << ", child of " << start.parent << " (pid " << process.parentPid << ")";
    }
    if (!process.threads.empty()) {
        text_ << ", threads";
        for (const std::uint32_t thread : process.threads) {
            text_ << " " << thread;
        }
    }
    // The process already runs at this point, so a denial is only written down and does not undo
    // the start.
    Notify(Api::ProcessCreateNotification{process.id, process.parentId});
}

void StepRunner::Do(const StopStep& stop)
{
    // The returned record supplies the pid and id for the text and the notification, which goes
    // out after the process has been stopped.
    const StartedProcess process = world_.Processes().Stop(stop.process);
    text_ << "stop " << stop.process << ": pid " << process.pid << " ended";
    Notify(Api::ProcessDeleteNotification{process.id});
}

void StepRunner::Do(const ConnectStep& connect)
{
    ConnectionRecord record;
    record.name = connect.connection;
    record.address = connect.address;
    record.port = connect.port;
    record.addressFamily = connect.addressFamily;
    record.userSid = connect.userSid;
    // The id is not set above and comes with the returned record, so the driver and the text must
    // use this one.
    record = world_.AddConnection(record);
    // The driver only learns of the connection here; no session is asked about it.
    driver_.DeclareConnection(record);
    text_ << "connect " << record.name << ": id " << record.id << ", " << record.address << " port "
          << record.port;
}

void StepRunner::Do(const CreateStep& create)
{
    const ResolvedPath file = File(create.path, Use::Changed);
    const std::vector<std::byte> content =
        create.data ? ContentBytes(*create.data, file, 0, salt_, world_.HostFilesRule()) : std::vector<std::byte>();
    text_ << ": " << content.size() << " bytes";
    FileActivity activity = Activity(FileActivity::Kind::Create, file);
    activity.data = content;
    Play(activity);
}

void StepRunner::Do(const ReadStep& read)
{
    const ResolvedPath file = File(read.path, Use::Read);
    // The bytes are read here, before the activity is played. The callback lets the reading notice
    // that the world is shutting down.
    const ReadResult result =
        ReadThrough(file, read.offset, read.length, [this] { return world_.IsShuttingDown(); });
    if (result.wholeFile) {
        // Noted for this actor and path, the same pair that a later replace or delete looks up to
        // tell whether the file was read whole.
        world_.NoteWholeRead(actor_, file.windowsPath);
    }
    text_ << ": " << result.bytesRead << " bytes at " << read.offset << (result.wholeFile ? " (whole file)" : "");
    Play(Activity(FileActivity::Kind::Read, file));
}

void StepRunner::Do(const WriteStep& write)
{
    const ResolvedPath file = File(write.path, Use::Changed);
    const std::vector<std::byte> content = ContentBytes(write.data, file, write.offset, salt_, world_.HostFilesRule());
    // The end is checked against the file as it is now, which could not be known when the step was
    // parsed. An offset of 4096 with 100 bytes gives an end of 4196.
    CheckGrowth(file, "write", write.offset + content.size());
    text_ << ": " << content.size() << " bytes at " << write.offset;
    FileActivity activity = Activity(write.mapped ? FileActivity::Kind::MappedWrite : FileActivity::Kind::Write, file);
    activity.offset = write.offset;
    activity.data = content;
    activity.paging = write.paging;
    Play(activity);
}

void StepRunner::Do(const OverwriteStep& overwrite)
{
    const ResolvedPath file = File(overwrite.path, Use::Changed);
    const std::vector<std::byte> content =
        overwrite.data ? ContentBytes(*overwrite.data, file, 0, salt_, world_.HostFilesRule()) : std::vector<std::byte>();
    text_ << ": " << content.size() << " bytes";
    FileActivity activity = Activity(FileActivity::Kind::Overwrite, file);
    activity.data = content;
    Play(activity);
}

void StepRunner::Do(const TruncateStep& truncate)
{
    const ResolvedPath file = File(truncate.path, Use::Changed);
    text_ << ": size " << truncate.size;
    // A truncation may also name a size beyond the present end and so lengthen the file, which is
    // why the growth limit applies here too. The size is already in the text, so a refusal shows
    // what was asked.
    CheckGrowth(file, "truncation", truncate.size);
    FileActivity activity = Activity(FileActivity::Kind::Truncate, file);
    activity.newSize = truncate.size;
    activity.truncateType = truncate.truncateType;
    Play(activity);
}

void StepRunner::Do(const FolderStep& step)
{
    // Resolves the path itself instead of calling File, whose check would refuse a folder.
    const ResolvedPath folder = Resolve(step.path);
    Subject(Utf8(folder.windowsPath));
    FolderActivity activity;
    activity.kind = step.kind == FolderStep::Kind::Create ? FolderActivity::Kind::Create : FolderActivity::Kind::Remove;
    activity.path = folder.windowsPath;
    activity.operationFlags = step_.operationFlags;
    PlayFolder(activity);
}

void StepRunner::Do(const RenameStep& rename)
{
    // A folder takes its own branch because FilePair accepts regular files only. A link to a
    // folder does not count as one and goes on to FilePair.
    if (const ResolvedPath folder = Resolve(rename.path); IsFolder(folder)) {
        const ResolvedPath to = Resolve(rename.newPath);
        Subject(Utf8(folder.windowsPath));
        text_ << ": folder to " << Utf8(to.windowsPath);
        if (!Text::EqualsNoCase(folder.volumeDevice, to.volumeDevice)) {
            throw StepFailure("the folders " + Utf8(folder.windowsPath) + " and " + Utf8(to.windowsPath) +
                              " are on different volumes");
        }
        FolderActivity activity;
        activity.kind = FolderActivity::Kind::Rename;
        activity.path = folder.windowsPath;
        activity.newPath = to.windowsPath;
        activity.operationFlags = step_.operationFlags;
        PlayFolder(activity);
        return;
    }
    const auto [from, to] = FilePair(rename.path, rename.newPath);
    text_ << ": to " << Utf8(to.windowsPath);
    FileActivity activity = Activity(FileActivity::Kind::Rename, from);
    activity.otherPath = to.windowsPath;
    Play(activity);
    // A note left under the old name would make a later file of that name look as if it had been
    // read whole. If Play throws, this is not reached and the notes stay.
    world_.ForgetReads(from.windowsPath);
}

void StepRunner::Do(const ReplaceStep& replace)
{
    // The destination comes first, so the file being replaced is the subject of the text and the
    // path of the activity, and the replacement is the other path.
    const auto [destination, source] = FilePair(replace.path, replace.sourcePath);
    FileActivity activity = Activity(FileActivity::Kind::Replace, destination);
    activity.otherPath = source.windowsPath;
    // A value stated in the step wins, even when it is false. Without one, the flag is true if
    // this actor has been noted as reading the destination whole.
    activity.fullRead = replace.fullRead.value_or(world_.HasReadWhole(actor_, destination.windowsPath));
    text_ << ": with " << Utf8(source.windowsPath) << (activity.fullRead ? ", read whole before" : "");
    Play(activity);
    // After the replacement neither name stands for the content that was read, so the notes for
    // both are dropped.
    world_.ForgetReads(destination.windowsPath);
    world_.ForgetReads(source.windowsPath);
}

void StepRunner::Do(const DeleteStep& remove)
{
    const ResolvedPath file = File(remove.path, Use::Changed);
    FileActivity activity = Activity(FileActivity::Kind::Delete, file);
    activity.deleteType = remove.deleteType;
    // Decided before the file is deleted, by the same rule as for a replace: the step's own word
    // first, then the noted reads.
    activity.fullRead = remove.fullRead.value_or(world_.HasReadWhole(actor_, file.windowsPath));
    text_ << (activity.fullRead ? ": read whole before" : "");
    Play(activity);
    // A file created later under this name must start without a whole read to its credit.
    world_.ForgetReads(file.windowsPath);
}

void StepRunner::Do(const AskFileStep& ask)
{
    const ResolvedPath file = File(ask.path, Use::Asked);
    text_ << ": access " << Hex(ask.desiredAccess);
    Api::FileAccessNotification notification;
    // The driver is given the volume device and the path within it as separate fields, while the
    // text shows the Windows path.
    notification.volumeName = Utf16(file.volumeDevice);
    notification.path = Utf16(file.volumePath);
    notification.processId = actor_.id;
    notification.desiredAccess = ask.desiredAccess;
    notification.disposition = ask.disposition;
    Notify(notification);
}

void StepRunner::Do(const AskProcessStep& ask)
{
    const std::uint32_t target = TargetPid(world_, pids_, ask.target);
    Subject("process " + std::to_string(target));
    text_ << ": access " << Hex(ask.desiredAccess);
    Notify(Api::ProcessAccessNotification{actor_.id, target, ask.desiredAccess});
}

void StepRunner::Do(const AskThreadStep& ask)
{
    // The target serves only to find the thread: the notification carries the actor and the thread
    // id, not the target process.
    const std::uint32_t thread = ThreadId(world_, pids_, ask.thread, ask.namedThread, ask.target);
    Subject("thread " + std::to_string(thread));
    text_ << ": access " << Hex(ask.desiredAccess);
    Notify(Api::ThreadAccessNotification{actor_.id, thread, ask.desiredAccess});
}

void StepRunner::Do(const AskRegistryStep& ask)
{
    using Operation = AskRegistryStep::Operation;
    // The text keeps the key as the scenario wrote it; only the notifications carry the kernel
    // form.
    Subject(ask.key);
    const std::u16string key = KernelKey(ask.key);
    // Creating or opening a key and setting a value go through NotifyAndObey, so a denial fails
    // the step. Deleting and renaming use Notify, where a denial appears in the text and the step
    // goes on.
    switch (ask.operation) {
    case Operation::CreateKey:
    case Operation::OpenKey: {
        text_ << ": access " << Hex(ask.desiredAccess);
        // Creating and opening carry the same fields and differ only in the notification type
        // wrapped round them.
        Api::RegistryKeyCreateOpenNotification fields{key, actor_.id, ask.desiredAccess};
        if (ask.operation == Operation::CreateKey) {
            NotifyAndObey(Api::RegistryKeyCreateNotification{fields});
        } else {
            NotifyAndObey(Api::RegistryKeyOpenNotification{fields});
        }
        break;
    }
    case Operation::DeleteKey:
        Notify(Api::RegistryKeyDeleteNotification{key, actor_.id});
        break;
    case Operation::RenameKey:
        text_ << ": new name " << ask.newName;
        Notify(Api::RegistryKeyRenameNotification{key, Text::Utf8ToUtf16(ask.newName), actor_.id});
        break;
    case Operation::SetValue:
        text_ << ": value \"" << ask.valueName << "\", type " << ask.valueType << ", " << ask.dataSize << " bytes";
        NotifyAndObey(Api::RegistryKeySetValueNotification{key, Text::Utf8ToUtf16(ask.valueName), actor_.id,
                                                    ask.valueType, ask.dataSize});
        break;
    case Operation::DeleteValue:
        text_ << ": value \"" << ask.valueName << "\"";
        Notify(Api::RegistryKeyDeleteValueNotification{key, Text::Utf8ToUtf16(ask.valueName), actor_.id});
        break;
    }
}

void StepRunner::Do(const DiskWriteStep& write)
{
    std::wstring device = Text::Utf8ToWide(write.device);
    // A volume may be named by its drive letter; the driver reports its device name.
    if (write.kind == DiskWriteStep::Kind::Volume && Paths::DriveLetter(device) != 0 &&
        Paths::RemoveTrailingSeparators(device).size() == 2) {
        // Reached for a name like C: and not for C:\mnt, which is longer than a drive alone and
        // goes out as written.
        const auto volume = Fs::FindVolume(Paths::DriveLetter(device));
        if (!volume) {
            throw StepFailure("the machine has no drive " + write.device);
        }
        device = volume->device;
    }
    // Comes after the lookup, so the text shows the device name that the driver is given and not
    // the drive letter.
    Subject(Utf8(device));
    text_ << ": " << write.size << " bytes at " << Hex(write.offset) << " (not written)";
    const Api::DiskWriteNotification fields{Utf16(device), actor_.id, write.offset, write.size,
                                            step_.operationFlags};
    switch (write.kind) {
    case DiskWriteStep::Kind::PhysicalDisk:
        Notify(Api::PhysicalDiskAccessNotification{fields});
        break;
    case DiskWriteStep::Kind::PhysicalDiskScsi:
        Notify(Api::PhysicalDiskScsiAccessNotification{fields});
        break;
    case DiskWriteStep::Kind::Volume:
        Notify(Api::DirectVolumeWriteNotification{fields.driveName, fields.processId, fields.offset, fields.size,
                                                  fields.operationFlags});
        break;
    }
}

void StepRunner::Do(const RemoteThreadStep& remote)
{
    const std::uint32_t target = TargetPid(world_, pids_, remote.target);
    const std::uint32_t thread = ThreadId(world_, pids_, remote.thread, remote.namedThread, remote.target);
    Subject("process " + std::to_string(target));
    text_ << ": thread " << thread;
    // The target goes to the driver through TargetId, whereas the text above shows its pid.
    Notify(Api::RemoteThreadCreateNotification{actor_.id, TargetId(world_, pids_, remote.target), thread, remote.threadFlags});
}

void StepRunner::Do(const StackTraceStep& trace)
{
    Subject("stack");
    Api::StackTraceInfoNotification notification;
    notification.version = trace.version;
    // On Linux a process's main thread has the pid as its thread id, so there a step that names no
    // thread stands for the actor's main thread.
    notification.threadId = trace.thread.value_or(ActorPid());
    notification.processId = ActorPid();
    notification.architecture = trace.architecture;
    notification.operation = trace.operation;
    notification.anomaly = trace.anomaly;
    for (const std::string& frame : trace.frames) {
        Api::StackFrame entry;
        // Each UTF-16 unit becomes two bytes, the low one first, whatever the byte order of the
        // host: the letter A, 0x0041, gives 41 00. No terminator is added.
        for (char16_t unit : Text::Utf8ToUtf16(frame)) {
            entry.name.push_back(static_cast<std::byte>(unit & 0xFF));
            entry.name.push_back(static_cast<std::byte>(unit >> 8));
        }
        // The entry is declared inside the loop, so the next frame starts with an empty name after
        // this move.
        notification.frames.push_back(std::move(entry));
    }
    text_ << ": " << trace.frames.size() << " frames, operation " << trace.operation << ", anomaly "
          << trace.anomaly;
    Notify(notification);
}

void StepRunner::Do(const RestoreStep&)
{
    Subject("files");
    // The driver is called directly, without a notification, and a status other than Success fails
    // the step before any answers are written.
    const DriverOutcome outcome = driver_.RestoreFiles(actor_.id);
    if (outcome.status != Error::Success) {
        throw StepFailure(Text::WideToUtf8(Win32ErrorText(outcome.status)));
    }
    Report(outcome, "no file to restore");
}

void StepRunner::Do(const CleanupStep&)
{
    Subject("snapshots");
    const DriverOutcome outcome = driver_.CleanupSnapshots(actor_.id);
    if (outcome.status != Error::Success) {
        throw StepFailure(Text::WideToUtf8(Win32ErrorText(outcome.status)));
    }
    // The driver's own summary takes the place of session answers here.
    text_ << "; " << outcome.summary;
}

void StepRunner::Do(const WaitStep& wait)
{
    text_ << "wait " << wait.milliseconds << " ms";
    // In slices, so that a replay whose client went away lets go at once.
    constexpr std::chrono::milliseconds kSlice{20};
    // A fixed end on the steady clock keeps the wait independent of changes to the system time,
    // and late wake-ups from single slices do not add up. A wait of 0 ms never enters the loop.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.milliseconds);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
        // The callback may be unset, so it is tested before it is called.
        if (abandoned_ && abandoned_()) {
            throw StepFailure("the replay's client has gone");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        // The cast above rounds down, so with 0.4 ms to go the remainder is 0; the added
        // millisecond keeps the loop from spinning on empty waits. A wait of 50 ms takes two
        // slices of 20 ms and a last one of about 10. A false result means that the world is
        // stopping.
        if (!world_.Wait(std::min(left + std::chrono::milliseconds(1), kSlice))) {
            throw StepFailure("the stand-in is stopping");
        }
    }
}

}  // namespace Morvane::Platform::DriverSim::Scenario
