/*
 * Builds a table of driver notifications, each with the callback it should lead to and the two
 * replies it should get, one with the client's answer and one without a callback. Small helpers
 * make the replies and the data ranges, and KindSamples fills each notification and states the
 * expected texts, numbers and ranges by hand. The two sides therefore have to be changed together:
 * a value set in a notification appears again in the call beside it. ReceiveAreaWith is separate
 * and places a packet in a worker-sized buffer.
 */
#include "kernel/win/vardeno/dll/tests/NotificationSamples.h"

#include "kernel/win/vardeno/dll/FltMessage.h"

#include <cstring>

namespace Morvane::Kernel::Vardeno::Dll::Testing {

using namespace Driver::Api;
using Platform::DriverSim::DriverReply;

// The range only points at the bytes of the text, so the text must outlive it; callers here pass
// string literals. The terminator is not counted: "abc" at offset 10 gives size 3.
DataRange RangeOver(std::uint64_t offset, std::string_view text)
{
    DataRange range;
    range.offset = offset;
    range.size = static_cast<std::uint32_t>(text.size());
    range.data = std::as_bytes(std::span(text.data(), text.size()));
    return range;
}

namespace {

// Two different ids, so that a sample fails if a process id is delivered where a connection id
// belongs. Samples with modifier 1 use kConnection.
constexpr std::uint64_t kProcess = 0x1111;
constexpr std::uint64_t kConnection = 0x2222;

// The untouched reply, used for kinds whose callback has nothing to send back; it is expected with
// and without a callback.
DriverReply Status0()
{
    return DriverReply{};
}

DriverReply Decision(std::uint32_t decision)
{
    DriverReply reply;
    reply.decision = decision;
    return reply;
}

// The decision stays 0 for process and thread access, where just the access mask is answered; file
// access sets both.
DriverReply Granted(std::uint32_t granted, std::uint32_t decision = 0)
{
    DriverReply reply;
    reply.grantedAccess = granted;
    reply.decision = decision;
    return reply;
}

DriverReply Anomalous(std::uint32_t anomalous)
{
    DriverReply reply;
    reply.anomalous = anomalous;
    return reply;
}

// Fills both notification types that carry written data, so their samples share the same ranges
// and flags and differ in how the id is stored.
template <class N>
N FileWrite(std::uint32_t modifier, std::u16string volume, std::u16string path, std::uint64_t id)
{
    N n;
    n.volumeName = std::move(volume);
    n.path = std::move(path);
    // The choice is made at compile time by whether the type has a modifier member. The branch not
    // taken is not instantiated, so neither type needs the other's fields. Without a modifier the
    // argument is ignored and the id goes to processId.
    if constexpr (requires { n.modifier; }) {
        n.modifier = modifier;
        n.id = id;
        n.paging = 1;
    } else {
        n.processId = id;
    }
    // These must match writeRanges in KindSamples: the changed bytes at 10 with size 3, then the
    // past bytes at 20 with size 2.
    n.change = RangeOver(10, "abc");
    n.pastRange = RangeOver(20, "xy");
    n.operationFlags = 7;
    return n;
}

}  // namespace

// Each entry reads: name, notification, the client's answers, the expected call, the reply with
// those answers, the reply without a callback. The answers are, in order, a decision, an access
// mask and an anomaly flag; one left empty keeps the default reply. The expected call lists
// callback name, texts, numbers and ranges.
std::vector<KindSample> KindSamples()
{
    std::vector<KindSample> samples;
    const std::vector<RecordedRange> writeRanges{{10, 3, true, "abc"}, {20, 2, true, "xy"}};
    const std::vector<RecordedRange> pastRange{{20, 2, true, "xy"}};

    // The volume kSystemVolume is expected as its drive letter, so \Users\a.txt arrives as
    // C:\Users\a.txt. Modifier 0 leads to the process callback.
    samples.push_back({"FileWrite of a local process",
                       FileWrite<FileWriteNotification>(0, kSystemVolume, u"\\Users\\a.txt", kProcess),
                       {},
                       {"onFileWrite", {u"C:\\Users\\a.txt"}, {kProcess, 7}, writeRanges},
                       Status0(),
                       Status0()});
    // Modifier 1 selects the connection callback. A path on \Device\Mup gets no drive letter but
    // one more leading backslash, which makes it a UNC path.
    samples.push_back({"FileWrite of a connection, on a network share",
                       FileWrite<FileWriteNotification>(1, u"\\Device\\Mup", u"\\server\\share\\a.txt", kConnection),
                       {},
                       {"onConnectionFileWrite", {u"\\\\server\\share\\a.txt"}, {kConnection, 7}, writeRanges},
                       Status0(),
                       Status0()});
    samples.push_back({"MappedFileChange",
                       FileWrite<MappedFileChangeNotification>(0, kSystemVolume, u"\\m.bin", kProcess),
                       {},
                       {"onMappedFileChange", {u"C:\\m.bin"}, {kProcess, 7}, writeRanges},
                       Status0(),
                       Status0()});

    // Creation and deletion arrive at one callback. Its last number tells them apart, 0 for a
    // creation and 1 for a deletion, and a deletion has 0 in place of the second id.
    samples.push_back({"ProcessCreate", ProcessCreateNotification{100, 50}, {},
                       {"onProcessCreateDelete", {}, {100, 50, 0}, {}}, Status0(), Status0()});
    samples.push_back({"ProcessDelete", ProcessDeleteNotification{100}, {},
                       {"onProcessCreateDelete", {}, {100, 0, 1}, {}}, Status0(), Status0()});

    // The requested mask is expected twice in the call. The client's answer 0x1000 replaces it in
    // the reply; without a callback the full 0x1FFFFF is granted.
    samples.push_back({"ProcessAccess with reduced rights", ProcessAccessNotification{5, 6, 0x1FFFFF},
                       CallbackAnswers{std::nullopt, 0x1000, std::nullopt},
                       {"onProcessAccess", {}, {5, 6, 0x1FFFFF, 0x1FFFFF}, {}}, Granted(0x1000), Granted(0x1FFFFF)});
    samples.push_back({"ThreadAccess with reduced rights", ThreadAccessNotification{5, 7, 0x1F03FF},
                       CallbackAnswers{std::nullopt, 0x40, std::nullopt},
                       {"onThreadAccess", {}, {5, 7, 0x1F03FF, 0x1F03FF}, {}}, Granted(0x40), Granted(0x1F03FF)});
    // Both parts of the answer count here: decision 2 and mask 0x120089 go into the reply. Without
    // a callback the decision is 1 and the requested mask 0x12019F is unchanged.
    samples.push_back({"FileAccess restricted",
                       FileAccessNotification{kSystemVolume, u"\\secret.txt", 9, 0x12019F, 3},
                       CallbackAnswers{2, 0x120089, std::nullopt},
                       {"onFileAccess", {u"C:\\secret.txt"}, {9, 0x12019F, 3, 1}, {}},
                       Granted(0x120089, 2),
                       Granted(0x12019F, 1)});

    // The mixed-case prefix \REGISTRY\Machine must still be recognised, while the rest of the path
    // keeps its case. The client's 0 turns the default decision 1 into a denial.
    RegistryKeyCreateNotification create;
    create.keyPath = u"\\REGISTRY\\Machine\\Software\\x";
    create.processId = 9;
    create.desiredAccess = 0xF003F;
    samples.push_back({"RegistryKeyCreate denied", create, CallbackAnswers{0, std::nullopt, std::nullopt},
                       {"onRegistryKeyCreate", {u"HKEY_LOCAL_MACHINE\\Software\\x"}, {9, 0xF003F, 1}, {}},
                       Decision(0), Decision(1)});
    RegistryKeyOpenNotification open;
    open.keyPath = u"\\REGISTRY\\USER\\S-1-5-18\\y";
    open.processId = 9;
    open.desiredAccess = 0x20019;
    samples.push_back({"RegistryKeyOpen", open, {},
                       {"onRegistryKeyOpen", {u"HKEY_USERS\\S-1-5-18\\y"}, {9, 0x20019, 1}, {}}, Decision(1),
                       Decision(1)});
    samples.push_back({"RegistryKeyDelete", RegistryKeyDeleteNotification{u"\\REGISTRY\\MACHINE\\k", 9},
                       CallbackAnswers{0, std::nullopt, std::nullopt},
                       {"onRegistryKeyDelete", {u"HKEY_LOCAL_MACHINE\\k"}, {9, 1}, {}}, Decision(0), Decision(1)});
    // The key path keeps its case while the new name arrives in capitals, as NEW.
    samples.push_back({"RegistryKeyRename upper-cases the new name",
                       RegistryKeyRenameNotification{u"\\REGISTRY\\MACHINE\\Old", u"new", 9}, {},
                       {"onRegistryKeyRename", {u"HKEY_LOCAL_MACHINE\\Old", u"NEW"}, {9, 1}, {}}, Decision(1),
                       Decision(1)});
    // The value name is passed as a text of its own, without conversion. The numbers carry a 0
    // between the 4 and the 8 of the notification.
    samples.push_back({"RegistryKeySetValue",
                       RegistryKeySetValueNotification{u"\\REGISTRY\\MACHINE\\k", u"Value", 9, 4, 8},
                       CallbackAnswers{0, std::nullopt, std::nullopt},
                       {"onRegistryKeySetValue", {u"HKEY_LOCAL_MACHINE\\k", u"Value"}, {9, 4, 0, 8, 1}, {}},
                       Decision(0), Decision(1)});
    samples.push_back({"RegistryKeyDeleteValue",
                       RegistryKeyDeleteValueNotification{u"\\REGISTRY\\MACHINE\\k", u"Value", 9}, {},
                       {"onRegistryKeyDeleteValue", {u"HKEY_LOCAL_MACHINE\\k", u"Value"}, {9, 1}, {}}, Decision(1),
                       Decision(1)});

    FileReadNotification read;
    read.volumeName = kSystemVolume;
    read.path = u"\\r.txt";
    read.id = kProcess;
    read.operationFlags = 3;
    samples.push_back({"FileRead", read, {}, {"onFileRead", {u"C:\\r.txt"}, {kProcess, 3}, {}}, Status0(), Status0()});
    // The operation flags are not set, so the call is expected to carry 0 after the id.
    FileCreateNotification created;
    created.volumeName = kSystemVolume;
    created.path = u"\\c.txt";
    created.modifier = 1;
    created.id = kConnection;
    samples.push_back({"FileCreate of a connection", created, {},
                       {"onConnectionFileCreate", {u"C:\\c.txt"}, {kConnection, 0}, {}}, Status0(), Status0()});

    // Source and target each have their own volume, and both are turned into drive-letter paths.
    samples.push_back({"FileRestore",
                       FileRestoreNotification{kSystemVolume, u"\\a.txt", kSystemVolume, u"\\restored\\a.txt", kProcess, 0},
                       {},
                       {"onFileRestore", {u"C:\\a.txt", u"C:\\restored\\a.txt"}, {kProcess, 0}, {}},
                       Status0(),
                       Status0()});

    // The notification holds the old path before the new one, but the callback takes them the
    // other way round; distinct names make a swap visible.
    FileRenameNotification rename;
    rename.volumeName = kSystemVolume;
    rename.oldPath = u"\\old.txt";
    rename.newPath = u"\\new.locked";
    rename.id = kProcess;
    rename.operationFlags = 1;
    samples.push_back({"FileRename passes the new name first", rename, {},
                       {"onFileRename", {u"C:\\new.locked", u"C:\\old.txt"}, {kProcess, 1}, {}}, Status0(), Status0()});

    // The numbers are the id, the delete type, the full-read mark and the flags, all different so
    // that a mixed-up order fails. Just the past bytes are delivered, as nothing new is written.
    FileDeleteNotification deleted;
    deleted.volumeName = kSystemVolume;
    deleted.path = u"\\d.txt";
    deleted.id = kProcess;
    deleted.pastRange = RangeOver(20, "xy");
    deleted.deleteType = 2;
    deleted.fullRead = 1;
    deleted.operationFlags = 4;
    samples.push_back({"FileDelete", deleted, {}, {"onFileDelete", {u"C:\\d.txt"}, {kProcess, 2, 1, 4}, pastRange},
                       Status0(), Status0()});

    FileOverwriteNotification overwrite;
    overwrite.volumeName = kSystemVolume;
    overwrite.path = u"\\o.txt";
    overwrite.modifier = 1;
    overwrite.id = kConnection;
    overwrite.pastRange = RangeOver(20, "xy");
    samples.push_back({"FileOverwrite of a connection", overwrite, {},
                       {"onConnectionFileOverwrite", {u"C:\\o.txt"}, {kConnection, 0}, pastRange}, Status0(),
                       Status0()});

    FileTruncateNotification truncate;
    truncate.volumeName = kSystemVolume;
    truncate.path = u"\\t.txt";
    truncate.id = kProcess;
    truncate.newSize = 0x10;
    truncate.truncateType = 1;
    truncate.pastRange = RangeOver(20, "xy");
    samples.push_back({"FileTruncate", truncate, {},
                       {"onFileTruncate", {u"C:\\t.txt"}, {kProcess, 0x10, 1, 0}, pastRange}, Status0(), Status0()});

    // As with a rename, the callback gets the resulting file first, although the notification
    // stores the source first.
    FileReplaceNotification replace;
    replace.volumeName = kSystemVolume;
    replace.sourcePath = u"\\tmp.txt";
    replace.destinationPath = u"\\doc.txt";
    replace.id = kProcess;
    replace.pastRange = RangeOver(20, "xy");
    replace.fullRead = 1;
    samples.push_back({"FileReplace passes the destination first", replace, {},
                       {"onFileReplace", {u"C:\\doc.txt", u"C:\\tmp.txt"}, {kProcess, 1, 0}, pastRange}, Status0(),
                       Status0()});

    // The drive name is a device name and reaches the client unchanged.
    PhysicalDiskAccessNotification disk;
    disk.driveName = u"\\Device\\Harddisk0\\DR0";
    disk.processId = 9;
    disk.offset = 512;
    disk.size = 4096;
    samples.push_back({"PhysicalDiskAccess denied", disk, CallbackAnswers{0, std::nullopt, std::nullopt},
                       {"onPhysicalDiskAccess", {u"\\Device\\Harddisk0\\DR0"}, {9, 512, 4096, 0, 1}, {}}, Decision(0),
                       Decision(1)});
    PhysicalDiskScsiAccessNotification scsi;
    scsi.driveName = u"\\Device\\Harddisk0\\DR0";
    scsi.processId = 9;
    scsi.offset = 1;
    scsi.size = 512;
    samples.push_back({"PhysicalDiskScsiAccess", scsi, {},
                       {"onPhysicalDiskScsiAccess", {u"\\Device\\Harddisk0\\DR0"}, {9, 1, 512, 0, 1}, {}}, Decision(1),
                       Decision(1)});
    // Unlike the file kinds, this one hands over the volume in its device form, not as C:.
    samples.push_back({"DirectVolumeWrite denied",
                       DirectVolumeWriteNotification{kSystemVolume, 9, 0, 512, 2},
                       CallbackAnswers{0, std::nullopt, std::nullopt},
                       {"onDirectVolumeWrite", {kSystemVolume}, {9, 0, 512, 2, 1}, {}},
                       Decision(0),
                       Decision(1)});

    // The call is expected to state 36 + 4 + 5 = 45 as its second number; the 5 matches the five
    // bytes of the frame name a.dll. The thread id 78 does not appear in the expected numbers.
    StackTraceInfoNotification trace;
    trace.version = 1;
    trace.processId = 77;
    trace.threadId = 78;
    trace.anomaly = 2;
    trace.frames = {StackFrame{true, {std::byte{'a'}, std::byte{'.'}, std::byte{'d'}, std::byte{'l'}, std::byte{'l'}}}};
    // The client's 0 clears the anomaly; without a callback it stays 1.
    samples.push_back({"StackTraceInfo declared harmless", trace, CallbackAnswers{std::nullopt, std::nullopt, 0},
                       {"onStackTraceInfo", {}, {77, 36 + 4 + 5, 1, 2}, {}}, Anomalous(0), Anomalous(1)});

    // Four different values, so that swapped arguments cannot go unnoticed.
    samples.push_back({"RemoteThreadCreate", RemoteThreadCreateNotification{1, 2, 3, 4}, {},
                       {"onRemoteThreadCreate", {}, {1, 2, 3, 4}, {}}, Status0(), Status0()});
    return samples;
}

// The vector starts out zeroed, so the bytes after the packet read as zero. A packet longer than
// the area is cut to fit.
std::vector<std::byte> ReceiveAreaWith(const std::vector<std::byte>& packet)
{
    std::vector<std::byte> area(Usermode::Minifilter::kMessageBodyArea);
    std::memcpy(area.data(), packet.data(), std::min(packet.size(), area.size()));
    return area;
}

}  // namespace Morvane::Kernel::Vardeno::Dll::Testing
