// What the driver knows of processes, connections and the files they changed, in the client's
// records: the driver's volume device names and paths become DOS paths.

#include "kernel/win/framework/usermode/diagnostics/Trace.h"
#include "kernel/win/vardeno/dll/CommonErrorTrace.h"
#include "kernel/win/vardeno/dll/ControlDevice.h"
#include "kernel/win/vardeno/dll/DosPath.h"
#include "contracts/vardeno/DriverRecords.h"
#include "platform/errors/Win32Error.h"
#include "platform/text/TextConversion.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace Morvane::Kernel::Vardeno::Dll {

namespace Error = Platform::Error;

namespace {

// The size of one file in the driver's answer, which holds a path and a volume name apart. It
// measures the buffer for the driver, never the client's.
constexpr std::uint32_t kModifiedFileSize = sizeof(Record::ModifiedFile);
// The size of one file in the client's list, a single DOS path field, in bytes.
constexpr std::uint32_t kClientPathSize = VARDENO_PATH_UNITS * sizeof(char16_t);

// A text of the process record's text area: length bytes from offset, halved into units.
std::u16string TextAreaText(const Record::ProcessInformation& record, std::uint16_t offset, std::uint16_t length)
{
    // Offsets and lengths are 16 bits each, so the text always lies inside the area.
    static_assert(std::size_t{0xFFFF} * 2 <= sizeof(record.TextArea));
    // An odd length loses its last byte: 7 bytes give 3 units, and 6 bytes are copied. The offset
    // is in bytes and may be odd as well, which is why the text is copied with memcpy and not read
    // in place as char16_t.
    std::u16string text(length / 2, u'\0');
    std::memcpy(text.data(), record.TextArea.bytes.data() + offset, text.size() * sizeof(char16_t));
    return text;
}

// Copies the text with its terminator into a field of the client's record; false when it does
// not fit, leaving the field untouched.
template <std::size_t Units>
bool PutField(char16_t (&field)[Units], std::u16string_view text)
{
    // Equal length is refused too, as the terminator needs a unit of its own: a field of 4 units
    // takes at most 3.
    if (text.size() >= Units) {
        return false;
    }
    // Clearing the whole field first supplies the terminator and leaves nothing of a longer
    // earlier text behind the new one.
    std::fill(std::begin(field), std::end(field), u'\0');
    std::copy(text.begin(), text.end(), field);
    return true;
}

// Makes a fixed field readable as a string. Only a field with no terminator at all is changed, and
// it loses its last unit: a full field of 4 holding abcd becomes abc.
template <std::size_t Units>
void Terminate(char16_t (&field)[Units])
{
    if (std::find(std::begin(field), std::end(field), u'\0') == std::end(field)) {
        field[Units - 1] = u'\0';
    }
}

}  // namespace

// Fetches the driver's record into a buffer of its own, builds the DOS path and only then fills
// the client's record, so a call that fails leaves that record as it was.
std::uint32_t ControlDevice::GetProcessInformation(std::uint64_t processId, VardenoProcessInformation& information)
{
    // The text area alone has at least 131070 bytes, too much to put on the stack lightly. A
    // failed allocation is answered with a status instead of an exception.
    std::unique_ptr<Record::ProcessInformation> record(new (std::nothrow) Record::ProcessInformation());
    if (!record) {
        VARDENO_TRACE_E(L"ControlDevice::GetProcessInformation(): memory allocation failed, status 0x%X\n",
                        Error::NoSystemResources);
        return Error::NoSystemResources;
    }
    Request::IdOnly block;
    block.Id.Set(processId);
    const std::uint32_t status =
        Send(RequestCode::GetProcessInformation, block, sizeof(Record::ProcessInformation), record.get());
    if (status != Error::Success) {
        VARDENO_TRACE_E(L"GetProcessInformation failed, status 0x%X\n", status);
        return status;
    }
    // The volume name starts the text area and so has only a length in the record; the other two
    // texts carry an offset as well.
    const std::u16string volumeName = TextAreaText(*record, 0, record->VolumeNameLength.Get());
    const std::u16string imagePath =
        TextAreaText(*record, record->ImagePathOffset.Get(), record->ImagePathLength.Get());
    const std::u16string secondText =
        TextAreaText(*record, record->SecondTextOffset.Get(), record->SecondTextLength.Get());

    Common::Error error;
    // The result counts only while error stays empty. The caller gets just InternalError; the
    // reason goes to the trace.
    const std::u16string dosPath = ConvertToDosPath(volumeName, imagePath, error);
    if (!error.IsEmpty()) {
        TraceCommonError("Can't query volume dos name", error);
        return Error::InternalError;
    }
    // Checked before the first write to the client's record, so the path is certain to fit, with
    // its terminator, when it is put there below.
    if (dosPath.size() >= VARDENO_PATH_UNITS) {
        return Error::InvalidParameter;
    }
    PutField(information.imagePath, dosPath);
    PutField(information.secondText, secondText);
    std::memcpy(information.imageHash, record->ImageHash.bytes.data(), sizeof(information.imageHash));
    information.size = record->Size.Get();
    information.processId = record->ProcessId.Get();
    information.value1 = record->Value1.Get();
    information.value2 = record->Value2.Get();
    information.value3 = record->Value3.Get();
    information.value4 = record->Value4.Get();
    information.value5 = record->Value5.Get();
    VARDENO_TRACE_T(L"GetProcessInformation: processId 0x%I64x image %s size 0x%I64x\n", information.processId,
                    Platform::Text::Utf16ToWide(dosPath), information.size);
    return Error::Success;
}

std::uint32_t ControlDevice::GetNetworkConnectionInformation(std::uint64_t connectionId,
                                                             VardenoNetworkConnectionInformation& information)
{
    // The record is copied as a whole, so both structures must also agree in the order and width
    // of their fields. This checks only the total size; a change to one must be made in the other.
    static_assert(sizeof(Record::NetworkConnectionInformation) == sizeof(VardenoNetworkConnectionInformation));
    Record::NetworkConnectionInformation record;
    Request::IdOnly block;
    block.Id.Set(connectionId);
    const std::uint32_t status =
        Send(RequestCode::GetNetworkConnectionInformation, block, sizeof(record), &record);
    if (status != Error::Success) {
        VARDENO_TRACE_E(L"GetNetworkConnectionInformation failed, status 0x%X\n", status);
        return status;
    }
    std::memcpy(&information, &record, sizeof(information));
    // The two texts come as the driver wrote them and may fill their fields to the end. They are
    // closed before the trace below reads them as strings.
    Terminate(information.userSid);
    Terminate(information.address);
    VARDENO_TRACE_T(L"GetNetworkConnectionInformation: connectionId 0x%I64x ip %s port %u sid %s\n",
                    information.connectionId, Platform::Text::Utf16ToWide(information.address), information.port,
                    Platform::Text::Utf16ToWide(information.userSid));
    return Error::Success;
}

std::uint32_t ControlDevice::GetModifiedFilesByProcess(const Shared::Guid& id, std::uint64_t processId,
                                                       const VardenoModifiedFilesRange& range,
                                                       VardenoModifiedFiles* files, std::uint32_t& bufferSize)
{
    return GetModifiedFiles(RequestCode::GetModifiedFilesByProcess, id, processId, range, files, bufferSize);
}

std::uint32_t ControlDevice::GetModifiedFilesByConnection(const Shared::Guid& id, std::uint64_t connectionId,
                                                          const VardenoModifiedFilesRange& range,
                                                          VardenoModifiedFiles* files, std::uint32_t& bufferSize)
{
    return GetModifiedFiles(RequestCode::GetModifiedFilesByConnection, id, connectionId, range, files, bufferSize);
}

// Checks the client's buffer, fetches the driver's entries into a buffer of its own and turns them
// into DOS paths one by one. Until the driver has answered with success, the client's list is not
// written to.
std::uint32_t ControlDevice::GetModifiedFiles(RequestCode code, const Shared::Guid& id, std::uint64_t objectId,
                                              const VardenoModifiedFilesRange& range, VardenoModifiedFiles* files,
                                              std::uint32_t& bufferSize)
{
    // Only chooses the trace lines; the request is the same for both apart from its code and the
    // meaning of objectId.
    const bool byProcess = code == RequestCode::GetModifiedFilesByProcess;
    // Widened so that the products below are reckoned in 64 bits and the limit check sees the true
    // size.
    const std::uint64_t wanted = range.count;
    // Both sizes are 32-bit quantities: a list whose driver buffer would not fit is refused.
    if (wanted == 0 || files == nullptr ||
        wanted * kModifiedFileSize + Record::kCountSize > std::numeric_limits<std::uint32_t>::max()) {
        return Error::InvalidParameter;
    }
    const auto needed = static_cast<std::uint32_t>(wanted * kClientPathSize + Record::kCountSize);
    // A client can learn the size it needs by passing a bufferSize of 0, but files must not be
    // null even then. No request is sent in this case.
    if (bufferSize < needed) {
        bufferSize = needed;
        return Error::InsufficientBuffer;
    }
    const auto outputSize = static_cast<std::uint32_t>(wanted * kModifiedFileSize + Record::kCountSize);
    std::unique_ptr<std::byte[]> output(new (std::nothrow) std::byte[outputSize]());
    if (!output) {
        return Error::NotEnoughMemory;
    }
    Request::ModifiedFiles block;
    block.SessionId = SessionIdBytes(id);
    block.Id.Set(objectId);
    block.First.Set(range.first);
    block.Count.Set(range.count);
    const std::uint32_t status = Send(code, block, outputSize, output.get());
    if (status != Error::Success) {
        if (byProcess) {
            VARDENO_TRACE_E(L"GetModifiedFilesByProcess() failed, status = 0x%X\n", status);
        } else {
            VARDENO_TRACE_E(L"GetModifiedFilesByConnection() failed, status = 0x%X\n", status);
        }
        return status;
    }
    // The answer starts with the number of entries, copied out of the raw bytes before it is read.
    Wire::U32 driverCount;
    std::memcpy(&driverCount, output.get(), sizeof(driverCount));
    // Bounds both the entries read and the paths written: with 10 files asked for, a driver count
    // of 25 gives 10 and a count of 4 gives 4. With 0 the loop is skipped and the call succeeds
    // with an empty list.
    const std::uint32_t delivered = std::min<std::uint32_t>(driverCount.Get(), range.count);
    const auto* entries = reinterpret_cast<const Record::ModifiedFile*>(output.get() + Record::kCountSize);

    // The count says how many paths are in place, also when a later one fails.
    files->count = 0;
    for (std::uint32_t i = 0; i < delivered; ++i) {
        const auto path = TerminatedText(entries[i].Path);
        const auto volumeName = TerminatedText(entries[i].VolumeName);
        // One unusable entry ends the call. If it is the third of five, the client gets
        // InvalidData with count 2, and the first two paths remain valid.
        if (!path || !volumeName) {
            return Error::InvalidData;
        }
        Common::Error error;
        const std::u16string dosPath = ConvertToDosPath(*volumeName, *path, error);
        if (!error.IsEmpty()) {
            TraceCommonError("Can't query volume dos name", error);
            return Error::InternalError;
        }
        // A DOS path too long for the client's field also ends the call; the field is left
        // untouched and the count does not include it.
        if (!PutField(files->paths[i], dosPath)) {
            return Error::InvalidParameter;
        }
        // Raised only once the path is in place, which keeps the count true at every return from
        // the loop.
        files->count = i + 1;
    }
    // Reached only when every delivered entry was converted, so the number traced equals the count
    // in the client's list.
    if (byProcess) {
        VARDENO_TRACE_V(L"GetModifiedFilesByProcess(): processId(0x%I64x), numberOfModifiedFiles(%u)\n", objectId,
                        delivered);
    } else {
        VARDENO_TRACE_V(L"GetModifiedFilesByConnection(): connectionId(0x%I64x), numberOfModifiedFiles(%u)\n",
                        objectId, delivered);
    }
    return Error::Success;
}

}  // namespace Morvane::Kernel::Vardeno::Dll
