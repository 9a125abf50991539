/*
 * Plays a parsed scenario step by step against a simulated driver and turns what happens into one
 * report per step. PlayStep waits while a named acting process is stopped, then gives the step to
 * a StepRunner of its own, which identifies the actor and picks the Do overload for the action. A
 * Do checks its paths, writes the report text as it goes and hands an activity or a notification
 * to the driver. Failures travel up as exceptions, and PlayStep joins them to the text written so
 * far. The world, the driver and the salt are shared by the steps of one player.
 */
#include "platform/driver_sim/scenario/ScenarioPlayer.h"

#include "contracts/vardeno/PacketKinds.h"
#include "platform/driver_sim/scenario/ContentCipher.h"
#include "platform/driver_sim/scenario/FileReading.h"
#include "platform/driver_sim/scenario/ScenarioParser.h"
#include "platform/driver_sim/scenario/ScenarioPath.h"
#include "platform/errors/Win32Error.h"
#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/process/ProcessHandle.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <type_traits>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

using Api::PacketType;

std::string Hex(std::uint64_t value)
{
    // The longest text is "0x", 16 digits and the terminator, 19 characters, so 24 hold any 64-bit
    // value.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Utf8(const std::wstring& text)
{
    return Text::WideToUtf8(text);
}

std::u16string Utf16(const std::wstring& text)
{
    return Text::WideToUtf16(text);
}

std::string DecisionText(PacketType type, std::uint32_t decision)
{
    // The same number reads differently by type. For a file access 0 is disallowed, 2 is
    // restricted and everything else is allowed; for the other types 1 alone is allowed, so a 2
    // there reads as disallowed.
    if (type == PacketType::FileAccess) {
        return decision == 0 ? "disallowed" : decision == 2 ? "restricted" : "allowed";
    }
    return decision == 1 ? "allowed" : "disallowed";
}

// What one session answered, with the fields the notification's reply carries.
std::string DescribeDelivery(const Delivery& delivery)
{
    std::string text = "session " + delivery.session + ": " + delivery.notification + " -> ";
    // Without a reply there are no fields to show, so the delivery's outcome stands in for them.
    if (!delivery.reply) {
        return text + delivery.outcome;
    }
    const DriverReply& reply = *delivery.reply;
    text += "status " + std::to_string(reply.status);
    const PacketType type = delivery.type;
    switch (type) {
    case PacketType::ProcessAccess:
    case PacketType::ThreadAccess:
        text += ", granted " + Hex(reply.grantedAccess);
        break;
    case PacketType::FileAccess:
        text += ", decision " + std::to_string(reply.decision) + " (" + DecisionText(type, reply.decision) +
                "), granted " + Hex(reply.grantedAccess);
        break;
    case PacketType::RegistryKeyCreate:
    case PacketType::RegistryKeyOpen:
    case PacketType::RegistryKeyDelete:
    case PacketType::RegistryKeyRename:
    case PacketType::RegistryKeySetValue:
    case PacketType::RegistryKeyDeleteValue:
    case PacketType::PhysicalDiskAccess:
    case PacketType::PhysicalDiskScsiAccess:
    case PacketType::DirectVolumeWrite:
        text += ", decision " + std::to_string(reply.decision) + " (" + DecisionText(type, reply.decision) + ")";
        break;
    case PacketType::StackTraceInfo:
        text += ", anomalous " + std::to_string(reply.anomalous);
        break;
    // Types not listed above are reported with their status alone.
    default:
        break;
    }
    return text;
}

std::vector<std::byte> RandomBytes(std::uint64_t count)
{
    std::vector<std::byte> bytes(static_cast<std::size_t>(count));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // getrandom may hand out fewer bytes than asked for, so each pass asks for the rest behind
        // what is already filled. A count of 0 never enters the loop.
        const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0) {
            // A signal interrupted the call before it gave any bytes; asking again is enough.
            if (errno == EINTR) {
                continue;
            }
            throw StepFailure("no random bytes to be had");
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::vector<std::byte> TextBytes(const std::string& text)
{
    // The bytes go out without a terminator, and an empty text gives an empty vector.
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return std::vector<std::byte>(begin, begin + text.size());
}

// The kernel form of a registry key the driver reports: a client-form root is turned into its
// kernel root; anything else goes out as written.
std::u16string KernelKey(const std::string& key)
{
    const std::wstring wide = Text::Utf8ToWide(key);
    // Each client root ends in a backslash, so a name that merely begins with the same letters, or
    // the bare root "HKLM", does not match and goes out as written.
    static const std::pair<const wchar_t*, const wchar_t*> roots[] = {
        {L"HKEY_LOCAL_MACHINE\\", L"\\REGISTRY\\MACHINE\\"},
        {L"HKLM\\", L"\\REGISTRY\\MACHINE\\"},
        {L"HKEY_USERS\\", L"\\REGISTRY\\USER\\"},
        {L"HKU\\", L"\\REGISTRY\\USER\\"},
    };
    for (const auto& [client, kernel] : roots) {
        if (Text::StartsWithNoCase(wide, client)) {
            // The rest of the key keeps its spelling: hklm\Software\X becomes
            // \REGISTRY\MACHINE\Software\X.
            return Utf16(kernel + wide.substr(std::wcslen(client)));
        }
    }
    return Utf16(wide);
}

// Carries out one step and gathers its report text. It holds references to the step, the salt, the
// world and the driver, so all four must outlive it. The text survives an exception thrown by Run,
// which is how PlayStep can still say how far the step came.
class StepRunner {
public:
    StepRunner(ScenarioWorld& world, ScenarioDriverInterface& driver, const Step& step, const ReplaySalt& salt)
        : world_(world), driver_(driver), step_(step), salt_(salt)
    {
    }

    // Carries the step out; StepFailure when it fails.
    void Run()
    {
        // The actor must be settled before the dispatch, since the Do overloads read actor_
        // without checking it. A step without an actor leaves actor_ at its default. An exception
        // here leaves the report text empty, which PlayStep takes as a sign that nothing was done.
        if (step_.actor) {
            actor_ = Identify(*step_.actor);
        }
        std::visit([this](const auto& action) { Do(action); }, step_.action);
    }

    // What the report says so far.
    std::string Written() const { return text_.str(); }

private:
    ActorIdentity Identify(const Actor& actor)
    {
        // Sets the id that notifications carry and the label that the report shows. A process
        // named by the scenario must still be running, while a bare pid has to be one that can be
        // opened.
        ActorIdentity identity;
        switch (actor.kind) {
        case Actor::Kind::Process: {
            const auto process = world_.Processes().Find(actor.name);
            if (!process) {
                throw StepFailure("no process is named \"" + actor.name + "\"");
            }
            if (!process->running) {
                throw StepFailure("process \"" + actor.name + "\" has ended");
            }
            identity.id = static_cast<std::uint64_t>(process->pid);
            identity.label = actor.name + " (pid " + std::to_string(process->pid) + ")";
            break;
        }
        case Actor::Kind::Pid:
            if (!ProcessHandle::Open(actor.pid)) {
                throw StepFailure("no process has pid " + std::to_string(actor.pid));
            }
            identity.id = actor.pid;
            identity.label = "pid " + std::to_string(actor.pid);
            break;
        case Actor::Kind::Connection: {
            const auto connection = world_.FindConnection(actor.name);
            if (!connection) {
                throw StepFailure("no connection is named \"" + actor.name + "\"");
            }
            // For a connection the id is that of the connection record, not a pid; the modifier of
            // 1 marks the difference.
            identity.modifier = 1;
            identity.id = connection->id;
            identity.label = "connection " + actor.name + " (id " + std::to_string(connection->id) + ", " +
                             connection->address + ")";
            break;
        }
        }
        return identity;
    }

    std::uint32_t TargetPid(const ProcessRef& target)
    {
        // A name wins over a pid. Unlike in Identify, a named process need not be running any
        // more: its recorded pid is returned all the same, so a step may aim at a process that has
        // ended.
        if (!target.name.empty()) {
            const auto process = world_.Processes().Find(target.name);
            if (!process) {
                throw StepFailure("no process is named \"" + target.name + "\"");
            }
            return static_cast<std::uint32_t>(process->pid);
        }
        if (!ProcessHandle::Open(target.pid)) {
            throw StepFailure("no process has pid " + std::to_string(target.pid));
        }
        return target.pid;
    }

    std::uint32_t ActorPid() const { return static_cast<std::uint32_t>(actor_.id); }

    // Adds what the sessions answered to the report.
    void Report(const DriverOutcome& outcome, const char* nobody)
    {
        // The driver's summary comes first, then one part per delivery. An empty text for nobody
        // leaves out the remark that no session was there.
        if (!outcome.summary.empty()) {
            text_ << "; " << outcome.summary;
        }
        if (outcome.deliveries.empty() && *nobody != '\0') {
            text_ << "; " << nobody;
        }
        for (const Delivery& delivery : outcome.deliveries) {
            text_ << "; " << DescribeDelivery(delivery);
        }
    }

    DriverOutcome Notify(const Api::Notification& notification)
    {
        // The answers are in the report before the outcome goes back. A denial does not fail the
        // step here; callers that must heed it go through NotifyAndObey.
        DriverOutcome outcome = driver_.Notify(notification);
        Report(outcome, "no session to tell");
        return outcome;
    }

    // A question whose denial stops the operation it asks about.
    void NotifyAndObey(const Api::Notification& notification)
    {
        // Notify has already written the answers, so the failure text that PlayStep builds shows
        // them ahead of the denial.
        if (const DriverOutcome outcome = Notify(notification); !outcome.deniedBy.empty()) {
            throw StepFailure("access denied by session " + outcome.deniedBy);
        }
    }

    void Subject(const std::string& what)
    {
        // Opens the report text of most steps. From here on the text is no longer empty, so
        // PlayStep treats a later failure as one of a step that had begun, even when the acting
        // process has ended meanwhile.
        text_ << step_.verb << " " << what;
        if (step_.actor) {
            text_ << " by " << actor_.label;
        }
    }

    // A path that names something other than a regular file (a folder, a named pipe, a device)
    // is refused: reading or changing it could block or harm more than a file.
    static void CheckIsFile(const std::string& given, const ResolvedPath& file)
    {
        struct stat status {};
        // lstat looks at the name itself and does not follow a link. A path that does not exist
        // passes, because a create step or the new name of a rename needs exactly that.
        if (::lstat(file.native.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            throw StepFailure("path \"" + given + "\" is not a file");
        }
    }

    // A file that a step changes or reads has one name only: a change or a read through a second
    // hard link would reach a file outside what the step names (another link may lie outside the
    // drive).
    static void CheckSingleLink(const std::string& given, const ResolvedPath& file)
    {
        struct stat status {};
        // A missing file passes here as well. CheckIsFile has to come first: folders often have a
        // link count above one and would get the wrong message.
        if (::lstat(file.native.c_str(), &status) == 0 && status.st_nlink > 1) {
            throw StepFailure("path \"" + given + "\" has more than one hard link");
        }
    }

    ResolvedPath Resolve(const std::string& path)
    {
        return ResolveScenarioPath(path, world_.HostFilesRule());
    }

    // Asked leaves out the checks on the file itself, so a folder or a missing path can be asked
    // about. Read and Changed get the same checks.
    enum class Use { Asked, Read, Changed };

    // The file the step acts on, named in the report; when it exists and the step does more than
    // ask about it, a regular file with a single name.
    ResolvedPath File(const std::string& path, Use use)
    {
        // The order shapes the failure text: when Resolve throws, nothing is written yet and
        // PlayStep falls back on the verb, while a failed check below comes after Subject and is
        // reported with the path and the actor.
        ResolvedPath file = Resolve(path);
        Subject(Utf8(file.windowsPath));
        if (use != Use::Asked) {
            CheckIsFile(path, file);
            CheckSingleLink(path, file);
        }
        return file;
    }

    FileActivity Activity(FileActivity::Kind kind, const ResolvedPath& file)
    {
        // The driver gets the Windows path, not the native one. Fields that belong to one kind of
        // change, such as data or newSize, are filled in by the caller.
        FileActivity activity;
        activity.kind = kind;
        activity.path = file.windowsPath;
        activity.operationFlags = step_.operationFlags;
        return activity;
    }

    // What came of a change the driver carried out: StepFailure when it refused or the change
    // failed, the report otherwise.
    void Carried(const DriverOutcome& outcome, const std::string& thing)
    {
        // The denial is looked at before the status, so a refused change is reported as refused
        // whatever status comes with it. The answers are written first, as the exception ends the
        // step.
        if (!outcome.deniedBy.empty()) {
            Report(outcome, "");
            throw StepFailure("access denied by session " + outcome.deniedBy + "; the " + thing + " is left as it was");
        }
        if (outcome.status != Error::Success) {
            throw StepFailure(Text::WideToUtf8(Win32ErrorText(outcome.status)) + "; the " + thing + " is left as it was");
        }
        // Reached only when the change went through; the steps that call Play or PlayFolder rely
        // on this and do their follow-up work, such as forgetting reads, right after the call.
        Report(outcome, ("no session watches the " + thing).c_str());
    }

    // Play and PlayFolder return normally only on success, since Carried throws for a denial or an
    // error status.
    void Play(const FileActivity& activity) { Carried(driver_.PlayFile(actor_, activity), "file"); }
    void PlayFolder(const FolderActivity& activity) { Carried(driver_.PlayFolder(actor_, activity), "folder"); }

    std::vector<std::byte> Content(const DataSource& data, const ResolvedPath& file, std::uint64_t offset)
    {
        // The whole content is built in memory before the driver is told of the change. That
        // matters for Encipher, which takes its input from the very file the step is about to
        // change.
        switch (data.kind) {
        case DataSource::Kind::Text:
            return TextBytes(data.text);
        case DataSource::Kind::Random:
            // Without a length this gives no bytes at all; there is no file whose end could set
            // one.
            return RandomBytes(data.length.value_or(0));
        case DataSource::Kind::Bytes: {
            const auto* begin = reinterpret_cast<const std::byte*>(data.bytes.data());
            return std::vector<std::byte>(begin, begin + data.bytes.size());
        }
        case DataSource::Kind::Encipher: {
            // The range starts at the offset the step writes to, so the enciphered bytes land on
            // the ones they were made from. The file must exist, even for a create or an overwrite
            // step.
            const auto plain = SourceRange(file, offset, data.length, "encipher");
            // Without a key in the step, the default key is used with a nonce made from the
            // player's salt and the file's Windows path. A key in the step is used without that
            // nonce.
            std::vector<std::byte> enciphered =
                data.key.empty() ? EncipherContent(plain, offset, DefaultContentKey(), FileNonce(salt_, file.windowsPath))
                                 : EncipherContent(plain, offset, data.key);
            // An intermittent encryption: the bytes outside each span stay as they were.
            for (std::size_t i = 0; data.stride != 0 && i < enciphered.size(); ++i) {
                // With a stride of 4096 and a span of 1024, bytes 0 to 1023 of each 4096 stay
                // enciphered and 1024 to 4095 go back to plain. The index counts from the start of
                // the range, not of the file. A stride of 0 skips the loop and leaves everything
                // enciphered. EncipherContent must not return more bytes than it was given,
                // because the index is used on both vectors.
                if (i % data.stride >= data.span) {
                    enciphered[i] = plain[i];
                }
            }
            return enciphered;
        }
        case DataSource::Kind::CopyFrom: {
            // The source of a copy passes the same checks as the step's own file, but it does not
            // go through File, as that would write a second subject into the report.
            const ResolvedPath source = Resolve(data.copyPath);
            CheckIsFile(data.copyPath, source);
            CheckSingleLink(data.copyPath, source);
            return SourceRange(source, data.copyOffset, data.length, "copy");
        }
        }
        return {};
    }

    // The bytes of an existing file that a step takes its data from, up to its end when no
    // length is given.
    std::vector<std::byte> SourceRange(const ResolvedPath& file, std::uint64_t offset,
                                       std::optional<std::uint64_t> length, const char* what)
    {
        if (!FileExists(file.native)) {
            throw StepFailure("the file " + Utf8(file.windowsPath) + " does not exist: nothing to " + what);
        }
        const std::uint64_t size = FileSizeOf(file);
        // The comparison keeps the unsigned subtraction from wrapping: a size of 100 with offset
        // 30 leaves 70, and with offset 150 it leaves 0 rather than a huge number.
        const std::uint64_t available = offset < size ? size - offset : 0;
        // This limit is for a range that runs to the file's end, whose length the scenario did not
        // state.
        if (!length && available > kMaxStepBytes) {
            throw StepFailure("the file " + Utf8(file.windowsPath) + " is too large to " + what + " in one step");
        }
        return ReadFileRange(file, offset, length.value_or(available));
    }

    // Refuses a change that would end more than a step's limit beyond the file's present end.
    void CheckGrowth(const ResolvedPath& file, const char* what, std::uint64_t end)
    {
        const std::uint64_t size = FileExists(file.native) ? FileSizeOf(file) : 0;
        // What counts is the distance from the present end, not the amount written: 10 bytes at
        // offset 5000 in a file of 1000 grow it by 4010. The first comparison keeps the
        // subtraction from wrapping when the change ends inside the file. A missing file counts as
        // size 0.
        if (end > size && end - size > kMaxStepBytes) {
            throw StepFailure(std::string("the ") + what + " would end " + std::to_string(end - size) +
                              " bytes beyond the end of " + Utf8(file.windowsPath) + "; a step may grow a file by at most " +
                              std::to_string(kMaxStepBytes) + " bytes");
        }
    }

    // The two files of a rename or replace, the first named in the report; one volume holds both.
    std::pair<ResolvedPath, ResolvedPath> FilePair(const std::string& first, const std::string& second)
    {
        // Both paths are resolved before Subject, so a bad second path also leaves the report text
        // empty. The second file of a rename usually does not exist yet, and the two checks let
        // that pass.
        std::pair<ResolvedPath, ResolvedPath> files{Resolve(first), Resolve(second)};
        Subject(Utf8(files.first.windowsPath));
        CheckIsFile(first, files.first);
        CheckIsFile(second, files.second);
        CheckSingleLink(first, files.first);
        CheckSingleLink(second, files.second);
        // Device names are compared without regard to case, in line with the prefix test in
        // ResolveScenarioPath.
        if (!Text::EqualsNoCase(files.first.volumeDevice, files.second.volumeDevice)) {
            throw StepFailure("the files " + Utf8(files.first.windowsPath) + " and " +
                              Utf8(files.second.windowsPath) + " are on different volumes");
        }
        return files;
    }

    void Do(const StartStep& start)
    {
        // Stays empty for a helper. Start gets the helper flag as well and settles the program
        // itself.
        std::filesystem::path program;
        if (start.helper) {
            // the stand-in's own program, which ScenarioProcesses knows
        } else if (!start.program.empty() && start.program.front() == '/') {
            // A leading slash means a native path, which is taken as it stands and not looked up
            // on a drive.
            program = start.program;
        } else if (auto native = Fs::ToNativePath(Text::Utf8ToWide(start.program))) {
            program = *native;
        } else {
            throw StepFailure("program \"" + start.program + "\" is not on a drive of the machine");
        }
        const StartedProcess process = world_.Processes().Start(
            start.process, program, start.arguments, StartOptions{start.parent, start.threads, start.helper, start.busy});
        // The report uses the program and arguments of the started process as returned, not those
        // the step asked for.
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
        // Sent once the process exists, because its pid and its parent's pid are known only then.
        // The outcome is not looked at, so an answer cannot undo the start.
        Notify(Api::ProcessCreateNotification{static_cast<std::uint64_t>(process.pid),
                                              static_cast<std::uint64_t>(process.parentPid)});
    }

    // A thread named by id, by "<process>#k", or nothing: the target's main thread.
    std::uint32_t ThreadId(const std::optional<std::uint32_t>& id, const std::optional<NamedThread>& named,
                           const ProcessRef& target)
    {
        if (named) {
            const auto process = world_.Processes().Find(named->process);
            if (!process) {
                throw StepFailure("no process is named \"" + named->process + "\"");
            }
            // Thread numbers count from 1, so "app#2" is threads[1], and with three threads
            // "app#4" is refused. The index must be at least 1, or the subtraction below would
            // wrap.
            if (named->index > process->threads.size()) {
                throw StepFailure("process \"" + named->process + "\" has " + std::to_string(process->threads.size()) +
                                  " threads, no thread " + named->process + "#" + std::to_string(named->index));
            }
            return process->threads[named->index - 1];
        }
        // On Linux the main thread's id equals the pid, which is why the target's pid serves as
        // the default. TargetPid runs even when an id is given, so the target has to be found in
        // either case.
        return id.value_or(TargetPid(target));
    }

    void Do(const StopStep& stop)
    {
        // The process is ended first and the sessions hear of it afterwards, with the pid taken
        // from the returned record.
        const StartedProcess process = world_.Processes().Stop(stop.process);
        text_ << "stop " << stop.process << ": pid " << process.pid << " ended";
        Notify(Api::ProcessDeleteNotification{static_cast<std::uint64_t>(process.pid)});
    }

    void Do(const ConnectStep& connect)
    {
        ConnectionRecord record;
        record.name = connect.connection;
        record.address = connect.address;
        record.port = connect.port;
        record.addressFamily = connect.addressFamily;
        record.userSid = connect.userSid;
        // The record that comes back replaces the local one, because the driver and the report
        // need the id it carries. The driver learns of the connection only after the world has it,
        // and later steps find it there by name.
        record = world_.AddConnection(record);
        driver_.DeclareConnection(record);
        text_ << "connect " << record.name << ": id " << record.id << ", " << record.address << " port "
              << record.port;
    }

    void Do(const CreateStep& create)
    {
        const ResolvedPath file = File(create.path, Use::Changed);
        // Without data the file is created empty. The content is made before the driver is called,
        // so a failed source leaves the file untouched.
        const std::vector<std::byte> content =
            create.data ? Content(*create.data, file, 0) : std::vector<std::byte>();
        text_ << ": " << content.size() << " bytes";
        FileActivity activity = Activity(FileActivity::Kind::Create, file);
        activity.data = content;
        Play(activity);
    }

    void Do(const ReadStep& read)
    {
        const ResolvedPath file = File(read.path, Use::Read);
        const ReadResult result =
            ReadThrough(file, read.offset, read.length, [this] { return world_.IsShuttingDown(); });
        // Remembered per actor and Windows path. Replace and delete steps ask for this note when
        // the scenario does not say whether the file was read whole.
        if (result.wholeFile) {
            world_.NoteWholeRead(actor_, file.windowsPath);
        }
        text_ << ": " << result.bytesRead << " bytes at " << read.offset << (result.wholeFile ? " (whole file)" : "");
        Play(Activity(FileActivity::Kind::Read, file));
    }

    void Do(const WriteStep& write)
    {
        const ResolvedPath file = File(write.path, Use::Changed);
        const std::vector<std::byte> content = Content(write.data, file, write.offset);
        // The growth can be checked only now that the content's size is known: the write ends at
        // its offset plus that size.
        CheckGrowth(file, "write", write.offset + content.size());
        text_ << ": " << content.size() << " bytes at " << write.offset;
        FileActivity activity = Activity(write.mapped ? FileActivity::Kind::MappedWrite : FileActivity::Kind::Write, file);
        activity.offset = write.offset;
        activity.data = content;
        activity.paging = write.paging;
        Play(activity);
    }

    void Do(const OverwriteStep& overwrite)
    {
        const ResolvedPath file = File(overwrite.path, Use::Changed);
        // Taken from the file before the driver overwrites it, so an Encipher source still sees
        // the old bytes.
        const std::vector<std::byte> content =
            overwrite.data ? Content(*overwrite.data, file, 0) : std::vector<std::byte>();
        text_ << ": " << content.size() << " bytes";
        FileActivity activity = Activity(FileActivity::Kind::Overwrite, file);
        activity.data = content;
        Play(activity);
    }

    void Do(const TruncateStep& truncate)
    {
        const ResolvedPath file = File(truncate.path, Use::Changed);
        text_ << ": size " << truncate.size;
        // A truncation may also lengthen a file, so the new size is held to the growth limit. A
        // smaller size passes at once.
        CheckGrowth(file, "truncation", truncate.size);
        FileActivity activity = Activity(FileActivity::Kind::Truncate, file);
        activity.newSize = truncate.size;
        activity.truncateType = truncate.truncateType;
        Play(activity);
    }

    static bool IsFolder(const ResolvedPath& path)
    {
        // A missing path and a link to a folder both give false, which sends a rename down the
        // branch for files.
        struct stat status {};
        return ::lstat(path.native.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }

    void Do(const FolderStep& step)
    {
        // Goes through Resolve and not File, whose check for a regular file would refuse an
        // existing folder.
        const ResolvedPath folder = Resolve(step.path);
        Subject(Utf8(folder.windowsPath));
        FolderActivity activity;
        activity.kind = step.kind == FolderStep::Kind::Create ? FolderActivity::Kind::Create : FolderActivity::Kind::Remove;
        activity.path = folder.windowsPath;
        activity.operationFlags = step_.operationFlags;
        PlayFolder(activity);
    }

    void Do(const RenameStep& rename)
    {
        // What is on disk decides between a folder and a file, as the step does not say. Folders
        // skip FilePair, since they would fail its checks for a regular file with a single name.
        if (const ResolvedPath folder = Resolve(rename.path); IsFolder(folder)) {
            const ResolvedPath to = Resolve(rename.newPath);
            Subject(Utf8(folder.windowsPath));
            text_ << ": folder to " << Utf8(to.windowsPath);
            // Both names have to be on one volume, the same rule FilePair keeps for files.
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
        // Play throws when the rename did not happen, so the notes on reads go only when the old
        // path has really lost its file. Otherwise a new file of that name would count as read.
        world_.ForgetReads(from.windowsPath);
    }

    void Do(const ReplaceStep& replace)
    {
        const auto [destination, source] = FilePair(replace.path, replace.sourcePath);
        FileActivity activity = Activity(FileActivity::Kind::Replace, destination);
        activity.otherPath = source.windowsPath;
        // The scenario's own word comes first; without it, a whole read of the destination by the
        // same actor in an earlier step decides.
        activity.fullRead = replace.fullRead.value_or(world_.HasReadWhole(actor_, destination.windowsPath));
        text_ << ": with " << Utf8(source.windowsPath) << (activity.fullRead ? ", read whole before" : "");
        Play(activity);
        // After the replacement neither path stands for the content that was read, so both notes
        // are dropped.
        world_.ForgetReads(destination.windowsPath);
        world_.ForgetReads(source.windowsPath);
    }

    void Do(const DeleteStep& remove)
    {
        const ResolvedPath file = File(remove.path, Use::Changed);
        FileActivity activity = Activity(FileActivity::Kind::Delete, file);
        activity.deleteType = remove.deleteType;
        // Settled before Play, as the notes on this path are forgotten once the file is deleted.
        activity.fullRead = remove.fullRead.value_or(world_.HasReadWhole(actor_, file.windowsPath));
        text_ << (activity.fullRead ? ": read whole before" : "");
        Play(activity);
        world_.ForgetReads(file.windowsPath);
    }

    void Do(const AskFileStep& ask)
    {
        const ResolvedPath file = File(ask.path, Use::Asked);
        text_ << ": access " << Hex(ask.desiredAccess);
        Api::FileAccessNotification notification;
        // The notification carries the device form in two parts: for a file on C: something like
        // \Device\HarddiskVolume3 as the volume and \Users\a.txt as the path. Nothing is opened;
        // the step only asks, and a denial is reported without failing it.
        notification.volumeName = Utf16(file.volumeDevice);
        notification.path = Utf16(file.volumePath);
        notification.processId = actor_.id;
        notification.desiredAccess = ask.desiredAccess;
        notification.disposition = ask.disposition;
        Notify(notification);
    }

    void Do(const AskProcessStep& ask)
    {
        // Resolved before Subject, so an unknown target fails with an empty report text, and
        // PlayStep names the verb alone.
        const std::uint32_t target = TargetPid(ask.target);
        Subject("process " + std::to_string(target));
        text_ << ": access " << Hex(ask.desiredAccess);
        Notify(Api::ProcessAccessNotification{actor_.id, target, ask.desiredAccess});
    }

    void Do(const AskThreadStep& ask)
    {
        const std::uint32_t thread = ThreadId(ask.thread, ask.namedThread, ask.target);
        Subject("thread " + std::to_string(thread));
        text_ << ": access " << Hex(ask.desiredAccess);
        Notify(Api::ThreadAccessNotification{actor_.id, thread, ask.desiredAccess});
    }

    void Do(const AskRegistryStep& ask)
    {
        using Operation = AskRegistryStep::Operation;
        // The report shows the key as the scenario spells it, while the notification gets the
        // kernel form.
        Subject(ask.key);
        const std::u16string key = KernelKey(ask.key);
        switch (ask.operation) {
        case Operation::CreateKey:
        case Operation::OpenKey: {
            text_ << ": access " << Hex(ask.desiredAccess);
            // Create and open send the same fields in two notification types. For both a denial
            // fails the step.
            Api::RegistryKeyCreateOpenNotification fields{key, actor_.id, ask.desiredAccess};
            if (ask.operation == Operation::CreateKey) {
                NotifyAndObey(Api::RegistryKeyCreateNotification{fields});
            } else {
                NotifyAndObey(Api::RegistryKeyOpenNotification{fields});
            }
            break;
        }
        // Deleting or renaming a key and deleting a value go through plain Notify: the answers are
        // reported, but a denial does not fail the step. Creating, opening and setting a value do
        // obey it.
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

    void Do(const DiskWriteStep& write)
    {
        std::wstring device = Text::Utf8ToWide(write.device);
        // A volume may be named by its drive letter; the driver reports its device name.
        if (write.kind == DiskWriteStep::Kind::Volume && Paths::DriveLetter(device) != 0 &&
            Paths::RemoveTrailingSeparators(device).size() == 2) {
            const auto volume = Fs::FindVolume(Paths::DriveLetter(device));
            if (!volume) {
                throw StepFailure("the machine has no drive " + write.device);
            }
            device = volume->device;
        }
        Subject(Utf8(device));
        text_ << ": " << write.size << " bytes at " << Hex(write.offset) << " (not written)";
        // Filled once for the three kinds below. The step only tells the sessions about a write;
        // no byte reaches a device.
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

    void Do(const RemoteThreadStep& remote)
    {
        const std::uint32_t target = TargetPid(remote.target);
        // With neither a thread id nor a named thread this is the target's pid, its main thread.
        // The step creates no thread, it just sends the notification.
        const std::uint32_t thread = ThreadId(remote.thread, remote.namedThread, remote.target);
        Subject("process " + std::to_string(target));
        text_ << ": thread " << thread;
        Notify(Api::RemoteThreadCreateNotification{actor_.id, target, thread, remote.threadFlags});
    }

    void Do(const StackTraceStep& trace)
    {
        Subject("stack");
        Api::StackTraceInfoNotification notification;
        notification.version = trace.version;
        // Without a thread the actor's pid is used, which on Linux is also the id of its main
        // thread.
        notification.threadId = trace.thread.value_or(ActorPid());
        notification.processId = ActorPid();
        notification.architecture = trace.architecture;
        notification.operation = trace.operation;
        notification.anomaly = trace.anomaly;
        for (const std::string& frame : trace.frames) {
            Api::StackFrame entry;
            // Frame names travel as UTF-16 with the low byte first and no terminator: "A" becomes
            // the bytes 41 00.
            for (char16_t unit : Text::Utf8ToUtf16(frame)) {
                entry.name.push_back(static_cast<std::byte>(unit & 0xFF));
                entry.name.push_back(static_cast<std::byte>(unit >> 8));
            }
            notification.frames.push_back(std::move(entry));
        }
        text_ << ": " << trace.frames.size() << " frames, operation " << trace.operation << ", anomaly "
              << trace.anomaly;
        Notify(notification);
    }

    void Do(const RestoreStep&)
    {
        Subject("files");
        const DriverOutcome outcome = driver_.RestoreFiles(actor_.id);
        // An error status fails the step before any delivery is written, so the failure text
        // carries the subject and the error alone.
        if (outcome.status != Error::Success) {
            throw StepFailure(Text::WideToUtf8(Win32ErrorText(outcome.status)));
        }
        Report(outcome, "no file to restore");
    }

    void Do(const CleanupStep&)
    {
        Subject("snapshots");
        const DriverOutcome outcome = driver_.CleanupSnapshots(actor_.id);
        if (outcome.status != Error::Success) {
            throw StepFailure(Text::WideToUtf8(Win32ErrorText(outcome.status)));
        }
        // Only the summary is written here; single deliveries are not listed as Report would do.
        text_ << "; " << outcome.summary;
    }

    void Do(const WaitStep& wait)
    {
        text_ << "wait " << wait.milliseconds << " ms";
        if (!world_.Wait(std::chrono::milliseconds(wait.milliseconds))) {
            throw StepFailure("the stand-in is stopping");
        }
    }

    ScenarioWorld& world_;
    ScenarioDriverInterface& driver_;
    const Step& step_;
    const ReplaySalt& salt_;
    // Set once by Run and only read afterwards.
    ActorIdentity actor_;
    // Grows while the step runs. PlayStep reads it after success and after failure, and whether it
    // is empty tells if the step had got anywhere.
    std::ostringstream text_;
};

}  // namespace

ScenarioPlayer::ScenarioPlayer(ScenarioWorld& world, ScenarioDriverInterface& driver)
    : world_(world), driver_(driver), salt_(NewReplaySalt())
{
}

namespace {

// "write C:\Users\Public\Documents\a.txt": the verb, and the file or folder the step names.
std::string StepSubject(const Step& step, HostFiles hostFiles)
{
    // Steps with a path member show it in its Windows form. Resolving may throw, for example when
    // the path is not on a drive; the spelling from the scenario is used then, since this text
    // describes a step that was not played and must not fail itself.
    return std::visit(
        [&](const auto& action) {
            if constexpr (requires { action.path; }) {
                try {
                    return step.verb + " " + Utf8(ResolveScenarioPath(action.path, hostFiles).windowsPath);
                } catch (const std::exception&) {
                    return step.verb + " " + action.path;
                }
            }
            return step.verb;
        },
        step.action);
}

// Whether the step changes a file or folder when it is played.
bool ChangesFiles(const Step& step)
{
    // A new kind of step that changes files has to be added to this list, or its changes are not
    // noted for the acting process.
    return std::visit(
        [](const auto& action) {
            using Action = std::decay_t<decltype(action)>;
            return std::is_same_v<Action, CreateStep> || std::is_same_v<Action, WriteStep> ||
                   std::is_same_v<Action, OverwriteStep> || std::is_same_v<Action, TruncateStep> ||
                   std::is_same_v<Action, RenameStep> || std::is_same_v<Action, ReplaceStep> ||
                   std::is_same_v<Action, DeleteStep> || std::is_same_v<Action, FolderStep>;
        },
        step.action);
}

// The record of an ended process that a stop step did not end.
bool EndedFromElsewhere(const std::optional<StartedProcess>& process)
{
    // An empty record gives false, so a step whose process was never found is reported as an
    // ordinary failure and not as one that was not played.
    return process && !process->running && process->timeline.endedBy != ProcessEnd::Scenario;
}

}  // namespace

StepReport ScenarioPlayer::PlayStep(const Step& step)
{
    StepReport report;
    // The line and the verb are set first, so every way out of the function carries them.
    report.line = step.line;
    report.verb = step.verb;
    const std::string prefix = "line " + std::to_string(step.line) + ": ";
    const auto stopping = [&] {
        report.ok = false;
        report.text = prefix + step.verb + " failed: the stand-in is stopping";
        return report;
    };
    if (world_.IsShuttingDown()) {
        return stopping();
    }
    // Points into the step, and is null for a pid, a connection or no actor. Waiting, the checks
    // for an ended process and the noting of changes apply only to processes the scenario names.
    const std::string* acting =
        step.actor && step.actor->kind == Actor::Kind::Process ? &step.actor->name : nullptr;
    bool stopSeenBefore = false;
    auto begun = std::chrono::steady_clock::now();
    // For a step whose process ended before it could act. The report is not ok, so Play stops here
    // too, but notPlayed sets it apart from a step that was tried and failed.
    const auto notPlayed = [&](const StartedProcess& process) {
        report.ok = false;
        report.notPlayed = true;
        report.endedProcess = process.name;
        report.text = prefix + StepSubject(step, world_.HostFilesRule()) + " by " + process.name + " (pid " +
                      std::to_string(process.pid) + "): not played: process \"" + process.name + "\" " +
                      DescribeEnd(process.timeline);
        return report;
    };
    if (acting != nullptr) {
        // A stopped process does nothing until it continues or ends.
        const auto process =
            world_.Processes().WaitWhileStopped(*acting, [this] { return world_.IsShuttingDown(); });
        // The wait also ends on a shutdown, so this is asked again before the process record is
        // believed.
        if (world_.IsShuttingDown()) {
            return stopping();
        }
        if (EndedFromElsewhere(process)) {
            return notPlayed(*process);
        }
        // Whether the process had already been stopped before this step; handed to NoteChange
        // along with the start time.
        stopSeenBefore = process && process->timeline.stoppedMs.has_value();
        // Taken again after the wait, so the time spent stopped does not count as part of the
        // step.
        begun = std::chrono::steady_clock::now();
    }
    // Lives outside the try block because the handler still needs its text.
    StepRunner runner(world_, driver_, step, salt_);
    try {
        runner.Run();
        report.text = prefix + runner.Written();
        // Reached only when Run did not throw, so a refused or failed change is not noted.
        if (acting != nullptr && ChangesFiles(step)) {
            world_.Processes().NoteChange(*acting, begun, stopSeenBefore);
        }
    } catch (const std::exception& error) {
        const std::string done = runner.Written();
        // Looked up afresh, as the process may have ended while the step ran. The record from
        // before the wait would not show that.
        const auto process = acting != nullptr ? world_.Processes().Find(*acting) : std::nullopt;
        if (EndedFromElsewhere(process) && done.empty()) {
            return notPlayed(*process);  // it ended before the step could act for it
        }
        report.ok = false;
        report.text = prefix + (done.empty() ? step.verb : done) + ": failed: " + error.what();
        // The step had begun when its process ended: it counts as failed, not as unplayed, and the
        // report still names the process.
        if (EndedFromElsewhere(process)) {
            report.endedProcess = *acting;
        }
    }
    return report;
}

bool ScenarioPlayer::Play(const ScenarioScript& script, const std::function<void(const StepReport&)>& report)
{
    for (const Step& step : script.steps) {
        const StepReport stepReport = PlayStep(step);
        // Handed over before the result is looked at, so the caller also sees the report of the
        // step that ends the play. An empty script reports nothing and returns true.
        report(stepReport);
        if (!stepReport.ok) {
            return false;
        }
    }
    return true;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
