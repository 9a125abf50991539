#include "platform/driver_sim/scenario/ScenarioPlayer.h"

#include "kernel/win/vardeno/dll/PacketKinds.h"
#include "platform/driver_sim/scenario/ContentCipher.h"
#include "platform/driver_sim/scenario/FileActions.h"
#include "platform/driver_sim/scenario/ScenarioParser.h"
#include "platform/driver_sim/scenario/ScenarioPath.h"
#include "platform/fs/PathMapping.h"
#include "platform/fs/VolumeTable.h"
#include "platform/paths/WindowsPath.h"
#include "platform/process/ProcessHandle.h"
#include "platform/text/CaseFolding.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <sys/random.h>

namespace Morvane::Platform::DriverSim::Scenario {

namespace {

using Api::PacketType;

std::string Hex(std::uint64_t value)
{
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

std::string KindName(PacketType type)
{
    const auto kind = Api::FindPacketKind(static_cast<std::uint32_t>(type));
    return kind ? std::string(kind->name) : "type " + std::to_string(static_cast<std::uint32_t>(type));
}

std::string DecisionText(PacketType type, std::uint32_t decision)
{
    if (type == PacketType::FileAccess) {
        return decision == 0 ? "disallowed" : decision == 2 ? "restricted" : "allowed";
    }
    return decision == 1 ? "allowed" : "disallowed";
}

// What one session answered, with the fields the notification's reply carries.
std::string DescribeDelivery(PacketType type, const Delivery& delivery)
{
    std::string text = "session " + delivery.session + ": " + delivery.outcome;
    if (delivery.reply) {
        text += ", status " + std::to_string(delivery.reply->status);
    }
    const DriverReply& answer = delivery.answer;
    switch (type) {
    case PacketType::ProcessAccess:
    case PacketType::ThreadAccess:
        text += ", granted " + Hex(answer.grantedAccess);
        break;
    case PacketType::FileAccess:
        text += ", decision " + std::to_string(answer.decision) + " (" + DecisionText(type, answer.decision) +
                "), granted " + Hex(answer.grantedAccess);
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
        text += ", decision " + std::to_string(answer.decision) + " (" + DecisionText(type, answer.decision) + ")";
        break;
    case PacketType::StackTraceInfo:
        text += ", anomalous " + std::to_string(answer.anomalous);
        break;
    default:
        break;
    }
    return text;
}

std::string DescribeRange(const char* name, std::uint64_t offset, std::uint64_t size)
{
    return std::string(name) + " " + Hex(offset) + "+" + Hex(size);
}

std::vector<std::byte> RandomBytes(std::uint64_t count)
{
    std::vector<std::byte> bytes(static_cast<std::size_t>(count));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (got < 0) {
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
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return std::vector<std::byte>(begin, begin + text.size());
}

// A range of the file as a notification carries it: the size as it is, at most 4096 bytes.
Api::DataRange ToDataRange(const FileRange& range)
{
    Api::DataRange data;
    data.offset = range.offset;
    data.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(range.size, UINT32_MAX));
    data.data = std::span<const std::byte>(range.head).first(std::min(range.head.size(), kReportedBytes));
    return data;
}

// The kernel form of a registry key the driver reports: a client-form root is turned into its
// kernel root; anything else goes out as written.
std::u16string KernelKey(const std::string& key)
{
    const std::wstring wide = Text::Utf8ToWide(key);
    static const std::pair<const wchar_t*, const wchar_t*> roots[] = {
        {L"HKEY_LOCAL_MACHINE\\", L"\\REGISTRY\\MACHINE\\"},
        {L"HKLM\\", L"\\REGISTRY\\MACHINE\\"},
        {L"HKEY_USERS\\", L"\\REGISTRY\\USER\\"},
        {L"HKU\\", L"\\REGISTRY\\USER\\"},
    };
    for (const auto& [client, kernel] : roots) {
        if (Text::StartsWithNoCase(wide, client)) {
            return Utf16(kernel + wide.substr(std::wcslen(client)));
        }
    }
    return Utf16(wide);
}

class StepRunner {
public:
    StepRunner(ScenarioWorld& world, ScenarioDriverInterface& driver, const Step& step)
        : world_(world), driver_(driver), step_(step)
    {
    }

    // The text of the step's report; StepFailure when it fails.
    std::string Run()
    {
        if (step_.actor) {
            actor_ = Identify(*step_.actor);
        }
        std::visit([this](const auto& action) { Do(action); }, step_.action);
        return text_.str();
    }

private:
    ActorIdentity Identify(const Actor& actor)
    {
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

    void Notify(const Api::Notification& notification)
    {
        const PacketType type = Api::TypeOf(notification);
        const std::vector<Delivery> deliveries = driver_.Notify(notification);
        text_ << "; " << KindName(type) << " -> ";
        if (deliveries.empty()) {
            text_ << "no session to tell";
        }
        for (std::size_t i = 0; i < deliveries.size(); ++i) {
            text_ << (i ? "; " : "") << DescribeDelivery(type, deliveries[i]);
        }
    }

    void Subject(const std::string& what)
    {
        text_ << step_.verb << " " << what;
        if (step_.actor) {
            text_ << " by " << actor_.label;
        }
    }

    void Prepare(const ResolvedPath& file)
    {
        if (const std::uint32_t status = driver_.PrepareFileChange(actor_, file); status != 0) {
            throw StepFailure("the file " + Utf8(file.windowsPath) + " cannot be kept before its change (status " +
                              std::to_string(status) + "); it is left as it was");
        }
    }

    std::vector<std::byte> Content(const DataSource& data, const ResolvedPath& file, std::uint64_t offset)
    {
        switch (data.kind) {
        case DataSource::Kind::Text:
            return TextBytes(data.text);
        case DataSource::Kind::Random:
            return RandomBytes(data.length.value_or(0));
        case DataSource::Kind::Encipher: {
            if (!FileExists(file.native)) {
                throw StepFailure("the file " + Utf8(file.windowsPath) + " does not exist: nothing to encipher");
            }
            const std::uint64_t size = FileSizeOf(file.native);
            const std::uint64_t available = offset < size ? size - offset : 0;
            if (!data.length && available > kMaxStepBytes) {
                throw StepFailure("the file " + Utf8(file.windowsPath) + " is too large to encipher in one step");
            }
            const auto plain = ReadFileRange(file.native, offset, data.length.value_or(available));
            return EncipherContent(plain, offset, data.key);
        }
        }
        return {};
    }

    // Who acted and the step's flags, in a notification of a file change.
    template <class N>
    void Stamp(N& notification) const
    {
        notification.modifier = actor_.modifier;
        notification.id = actor_.id;
        notification.operationFlags = step_.operationFlags;
    }

    template <class N>
    N FileNotification(const ResolvedPath& file)
    {
        N notification;
        notification.volumeName = Utf16(file.volumeDevice);
        notification.path = Utf16(file.volumePath);
        Stamp(notification);
        return notification;
    }

    // A write of content at an offset, as the driver reports it.
    void NotifyWrite(const ResolvedPath& file, std::uint64_t offset, std::span<const std::byte> content,
                     const FileRange& past, bool paging, bool mapped)
    {
        FileRange change{offset, content.size(), {}};
        change.head.assign(content.begin(), content.begin() + std::min(content.size(), kReportedBytes));
        if (mapped) {
            Api::MappedFileChangeNotification notification;
            notification.volumeName = Utf16(file.volumeDevice);
            notification.path = Utf16(file.volumePath);
            notification.processId = actor_.id;
            notification.change = ToDataRange(change);
            notification.pastRange = ToDataRange(past);
            notification.operationFlags = step_.operationFlags;
            Notify(notification);
            return;
        }
        auto notification = FileNotification<Api::FileWriteNotification>(file);
        notification.change = ToDataRange(change);
        notification.pastRange = ToDataRange(past);
        notification.paging = paging ? 1 : 0;
        Notify(notification);
    }

    static void MustExist(const ResolvedPath& file)
    {
        if (!FileExists(file.native)) {
            throw StepFailure("the file " + Utf8(file.windowsPath) + " does not exist");
        }
    }

    static void MustNotExist(const ResolvedPath& file)
    {
        if (FileExists(file.native)) {
            throw StepFailure("the file " + Utf8(file.windowsPath) + " already exists");
        }
    }

    // The file the step acts on, named in the report; it must exist.
    ResolvedPath ExistingFile(const std::string& path)
    {
        ResolvedPath file = ResolveScenarioPath(path);
        Subject(Utf8(file.windowsPath));
        MustExist(file);
        return file;
    }

    // The two files of a rename or replace, the first named in the report; one volume holds both.
    std::pair<ResolvedPath, ResolvedPath> FilePair(const std::string& first, const std::string& second)
    {
        std::pair<ResolvedPath, ResolvedPath> files{ResolveScenarioPath(first), ResolveScenarioPath(second)};
        Subject(Utf8(files.first.windowsPath));
        if (!Text::EqualsNoCase(files.first.volumeDevice, files.second.volumeDevice)) {
            throw StepFailure("the files " + Utf8(files.first.windowsPath) + " and " +
                              Utf8(files.second.windowsPath) + " are on different volumes");
        }
        return files;
    }

    void Do(const StartStep& start)
    {
        std::filesystem::path program;
        if (!start.program.empty() && start.program.front() == '/') {
            program = start.program;
        } else if (auto native = Fs::ToNativePath(Text::Utf8ToWide(start.program))) {
            program = *native;
        } else {
            throw StepFailure("program \"" + start.program + "\" is not on a drive of the machine");
        }
        const StartedProcess process = world_.Processes().Start(start.process, program, start.arguments);
        text_ << "start " << start.process << ": pid " << process.pid << ", " << program.string();
        for (const auto& argument : start.arguments) {
            text_ << " " << argument;
        }
        Notify(Api::ProcessCreateNotification{static_cast<std::uint64_t>(process.pid),
                                              static_cast<std::uint64_t>(process.parentPid)});
    }

    void Do(const StopStep& stop)
    {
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
        record = world_.AddConnection(record);
        driver_.DeclareConnection(record);
        text_ << "connect " << record.name << ": id " << record.id << ", " << record.address << " port "
              << record.port;
    }

    void Do(const CreateStep& create)
    {
        const ResolvedPath file = ResolveScenarioPath(create.path);
        Subject(Utf8(file.windowsPath));
        MustNotExist(file);
        const std::vector<std::byte> content =
            create.data ? Content(*create.data, file, 0) : std::vector<std::byte>();
        Prepare(file);
        CreateFile(file.native, content);
        driver_.RecordFileChange(actor_, FileChangeKind::Create, file, nullptr);
        text_ << ": created with " << content.size() << " bytes";
        Notify(FileNotification<Api::FileCreateNotification>(file));
        if (!content.empty()) {
            NotifyWrite(file, 0, content, FileRange{}, false, false);
        }
    }

    void Do(const ReadStep& read)
    {
        const ResolvedPath file = ResolveScenarioPath(read.path);
        Subject(Utf8(file.windowsPath));
        const ReadResult result = ReadFile(file.native, read.offset, read.length);
        if (result.wholeFile) {
            world_.NoteWholeRead(actor_, file.windowsPath);
        }
        text_ << ": " << result.bytesRead << " bytes at " << read.offset << (result.wholeFile ? " (whole file)" : "");
        Notify(FileNotification<Api::FileReadNotification>(file));
    }

    void Do(const WriteStep& write)
    {
        const ResolvedPath file = ExistingFile(write.path);
        const std::vector<std::byte> content = Content(write.data, file, write.offset);
        Prepare(file);
        const FileRange past = WriteFileAt(file.native, write.offset, content);
        driver_.RecordFileChange(actor_, write.mapped ? FileChangeKind::MappedWrite : FileChangeKind::Write, file,
                                 nullptr);
        text_ << ": " << content.size() << " bytes at " << write.offset << ", "
              << DescribeRange("change", write.offset, content.size()) << ", "
              << DescribeRange("past range", past.offset, past.size);
        NotifyWrite(file, write.offset, content, past, write.paging, write.mapped);
    }

    void Do(const OverwriteStep& overwrite)
    {
        const ResolvedPath file = ExistingFile(overwrite.path);
        const std::vector<std::byte> content =
            overwrite.data ? Content(*overwrite.data, file, 0) : std::vector<std::byte>();
        Prepare(file);
        const FileRange past = OverwriteFile(file.native, content);
        driver_.RecordFileChange(actor_, FileChangeKind::Overwrite, file, nullptr);
        text_ << ": " << past.size << " bytes replaced by " << content.size() << ", "
              << DescribeRange("past range", past.offset, past.size);
        auto notification = FileNotification<Api::FileOverwriteNotification>(file);
        notification.pastRange = ToDataRange(past);
        Notify(notification);
        if (!content.empty()) {
            NotifyWrite(file, 0, content, FileRange{}, false, false);
        }
    }

    void Do(const TruncateStep& truncate)
    {
        const ResolvedPath file = ExistingFile(truncate.path);
        Prepare(file);
        const FileRange past = TruncateFile(file.native, truncate.size);
        driver_.RecordFileChange(actor_, FileChangeKind::Truncate, file, nullptr);
        text_ << ": size " << truncate.size << ", " << DescribeRange("past range", past.offset, past.size);
        auto notification = FileNotification<Api::FileTruncateNotification>(file);
        notification.newSize = truncate.size;
        notification.truncateType = truncate.truncateType;
        notification.pastRange = ToDataRange(past);
        Notify(notification);
    }

    void Do(const RenameStep& rename)
    {
        const auto [from, to] = FilePair(rename.path, rename.newPath);
        MustExist(from);
        MustNotExist(to);
        Prepare(from);
        RenameFile(from.native, to.native);
        world_.ForgetReads(from.windowsPath);
        driver_.RecordFileChange(actor_, FileChangeKind::Rename, from, &to);
        text_ << ": now " << Utf8(to.windowsPath);
        Api::FileRenameNotification notification;
        notification.volumeName = Utf16(from.volumeDevice);
        notification.oldPath = Utf16(from.volumePath);
        notification.newPath = Utf16(to.volumePath);
        Stamp(notification);
        Notify(notification);
    }

    void Do(const ReplaceStep& replace)
    {
        const auto [destination, source] = FilePair(replace.path, replace.sourcePath);
        MustExist(destination);
        MustExist(source);
        const bool fullRead = replace.fullRead.value_or(world_.HasReadWhole(actor_, destination.windowsPath));
        Prepare(destination);
        const FileRange past = ReplaceFile(destination.native, source.native);
        world_.ForgetReads(destination.windowsPath);
        world_.ForgetReads(source.windowsPath);
        driver_.RecordFileChange(actor_, FileChangeKind::Replace, destination, &source);
        text_ << ": replaced by " << Utf8(source.windowsPath) << ", "
              << DescribeRange("past range", past.offset, past.size) << (fullRead ? ", read whole before" : "");
        Api::FileReplaceNotification notification;
        notification.volumeName = Utf16(destination.volumeDevice);
        notification.sourcePath = Utf16(source.volumePath);
        notification.destinationPath = Utf16(destination.volumePath);
        notification.pastRange = ToDataRange(past);
        notification.fullRead = fullRead ? 1 : 0;
        Stamp(notification);
        Notify(notification);
    }

    void Do(const DeleteStep& remove)
    {
        const ResolvedPath file = ExistingFile(remove.path);
        const bool fullRead = remove.fullRead.value_or(world_.HasReadWhole(actor_, file.windowsPath));
        Prepare(file);
        const FileRange past = DeleteFile(file.native);
        world_.ForgetReads(file.windowsPath);
        driver_.RecordFileChange(actor_, FileChangeKind::Delete, file, nullptr);
        text_ << ": deleted, " << DescribeRange("past range", past.offset, past.size)
              << (fullRead ? ", read whole before" : "");
        auto notification = FileNotification<Api::FileDeleteNotification>(file);
        notification.pastRange = ToDataRange(past);
        notification.deleteType = remove.deleteType;
        notification.fullRead = fullRead ? 1 : 0;
        Notify(notification);
    }

    void Do(const AskFileStep& ask)
    {
        const ResolvedPath file = ResolveScenarioPath(ask.path);
        Subject(Utf8(file.windowsPath));
        text_ << ": access " << Hex(ask.desiredAccess);
        Api::FileAccessNotification notification;
        notification.volumeName = Utf16(file.volumeDevice);
        notification.path = Utf16(file.volumePath);
        notification.processId = actor_.id;
        notification.desiredAccess = ask.desiredAccess;
        notification.disposition = ask.disposition;
        Notify(notification);
    }

    void Do(const AskProcessStep& ask)
    {
        const std::uint32_t target = TargetPid(ask.target);
        Subject("process " + std::to_string(target));
        text_ << ": access " << Hex(ask.desiredAccess);
        Notify(Api::ProcessAccessNotification{actor_.id, target, ask.desiredAccess});
    }

    void Do(const AskThreadStep& ask)
    {
        const std::uint32_t thread = ask.thread.value_or(TargetPid(ask.target));
        Subject("thread " + std::to_string(thread));
        text_ << ": access " << Hex(ask.desiredAccess);
        Notify(Api::ThreadAccessNotification{actor_.id, thread, ask.desiredAccess});
    }

    void Do(const AskRegistryStep& ask)
    {
        using Operation = AskRegistryStep::Operation;
        Subject(ask.key);
        const std::u16string key = KernelKey(ask.key);
        switch (ask.operation) {
        case Operation::CreateKey:
        case Operation::OpenKey: {
            text_ << ": access " << Hex(ask.desiredAccess);
            Api::RegistryKeyCreateOpenNotification fields{key, actor_.id, ask.desiredAccess};
            if (ask.operation == Operation::CreateKey) {
                Notify(Api::RegistryKeyCreateNotification{fields});
            } else {
                Notify(Api::RegistryKeyOpenNotification{fields});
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
            Notify(Api::RegistryKeySetValueNotification{key, Text::Utf8ToUtf16(ask.valueName), actor_.id,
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
        Api::DiskWriteNotification fields{Utf16(device), actor_.id, write.offset, write.size, step_.operationFlags};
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
        const std::uint32_t thread = remote.thread.value_or(target);
        Subject("process " + std::to_string(target));
        text_ << ": thread " << thread;
        Notify(Api::RemoteThreadCreateNotification{actor_.id, target, thread, remote.threadFlags});
    }

    void Do(const StackTraceStep& trace)
    {
        Subject("stack");
        Api::StackTraceInfoNotification notification;
        notification.version = trace.version;
        notification.threadId = trace.thread.value_or(ActorPid());
        notification.processId = ActorPid();
        notification.architecture = trace.architecture;
        notification.operation = trace.operation;
        notification.anomaly = trace.anomaly;
        for (const std::string& frame : trace.frames) {
            const std::u16string name = Text::Utf8ToUtf16(frame);
            Api::StackFrame entry;
            entry.narrow = false;
            for (char16_t unit : name) {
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
        const RestoreOutcome outcome = driver_.RestoreFiles(actor_.id);
        if (outcome.status != 0) {
            throw StepFailure("restoration failed with status " + std::to_string(outcome.status));
        }
        text_ << ": " << outcome.filesRestored << " files restored";
        for (const Delivery& delivery : outcome.deliveries) {
            text_ << "; " << DescribeDelivery(PacketType::FileRestore, delivery);
        }
    }

    void Do(const CleanupStep&)
    {
        Subject("snapshots");
        if (const std::uint32_t status = driver_.CleanupSnapshots(actor_.id); status != 0) {
            throw StepFailure("clean-up failed with status " + std::to_string(status));
        }
        text_ << ": dropped";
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
    ActorIdentity actor_;
    std::ostringstream text_;
};

}  // namespace

ScenarioPlayer::ScenarioPlayer(ScenarioWorld& world, ScenarioDriverInterface& driver) : world_(world), driver_(driver)
{
}

StepReport ScenarioPlayer::PlayStep(const Step& step)
{
    StepReport report;
    report.line = step.line;
    report.verb = step.verb;
    const std::string prefix = "line " + std::to_string(step.line) + ": ";
    if (world_.IsShuttingDown()) {
        report.ok = false;
        report.text = prefix + step.verb + " failed: the stand-in is stopping";
        return report;
    }
    StepRunner runner(world_, driver_, step);
    try {
        report.text = prefix + runner.Run();
    } catch (const std::exception& error) {
        report.ok = false;
        report.text = prefix + step.verb + " failed: " + error.what();
    }
    return report;
}

bool ScenarioPlayer::Play(const ScenarioScript& script, const std::function<void(const StepReport&)>& report)
{
    for (const Step& step : script.steps) {
        const StepReport stepReport = PlayStep(step);
        report(stepReport);
        if (!stepReport.ok) {
            return false;
        }
    }
    return true;
}

}  // namespace Morvane::Platform::DriverSim::Scenario
