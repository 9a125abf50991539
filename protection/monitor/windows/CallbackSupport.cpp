/*
 * Turns the raw arguments of driver notifications into owned values and log text, and resolves
 * process ids to cached records. A lookup passes a running process on to a repeated driver query,
 * which updates the collection and the caller's record together, so the callback goes on with what
 * was just learned. The limit on repeated queries is kept by the monitor's list of undescribed
 * processes, not here.
 */
#include "protection/monitor/windows/CallbackSupport.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/process/ProcessHandle.h"
#include "platform/text/TextConversion.h"

#include <cstdio>
#include <sstream>

namespace Morvane::Dravik::Tervalis::Protection::Windows::CallbackSupport {

std::wstring Text(const char16_t* text)
{
    return text == nullptr ? std::wstring() : Platform::Text::Utf16ToWide(std::u16string_view(text));
}

FileEventData Bytes(const VardenoDataRange* range)
{
    // These tests come before the pointer arithmetic, so a null data pointer with a non-zero size
    // also gives an empty result.
    if (range == nullptr || range->data == nullptr || range->size == 0) {
        return {};
    }
    return FileEventData(range->data, range->data + range->size);
}

std::uint64_t Offset(const VardenoDataRange* range) noexcept
{
    return range == nullptr ? 0 : range->offset;
}

std::uint32_t Size(const VardenoDataRange* range) noexcept
{
    return range == nullptr ? 0 : range->size;
}

std::string Address(const VardenoDataRange* range)
{
    char text[24];
    // A missing range is written as sixteen zeros. The buffer has room for the 16 digits of a
    // 64-bit address and the terminator.
    const auto address = reinterpret_cast<std::uintptr_t>(range == nullptr ? nullptr : range->data);
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(address));
    return text;
}

std::string Escaped(const std::wstring& text)
{
    return Common::Windows::EscapedUtf8(text);
}

std::string HashText(const ProcessInfo& process)
{
    if (!process.imageHash.HasValue()) {
        return "--";
    }
    std::string text;
    // Two digits per byte keep leading zeros, so 0x0A is written "0A"; the third place in the
    // buffer is for the terminator.
    for (const std::uint8_t byte : process.imageHash) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

std::string LongRecord(const ProcessInfo& process)
{
    std::ostringstream text;
    text << process;
    std::string record = text.str();
    // Relies on the streamed record being non-empty and ending in its closing bracket, since the
    // hash goes in just before the last character.
    record.insert(record.size() - 1, ", " + HashText(process));
    return record;
}

std::ostream& operator<<(std::ostream& stream, const Announced& announced)
{
    return stream << ' ' << announced.process;
}

std::ostream& operator<<(std::ostream& stream, const MaybeProcess& maybe)
{
    if (maybe.process) {
        return stream << ' ' << *maybe.process;
    }
    return stream << "--";
}

std::ostream& operator<<(std::ostream& stream, const AnnouncedConnection& announced)
{
    return stream << ' ' << announced.connection;
}

std::ostream& operator<<(std::ostream& stream, const Refused& refused)
{
    // Announced brings its own blank, so two blanks stand between "Process" and the record.
    return stream << "Process " << Announced{refused.process} << " <" << HashText(refused.process) << "> ";
}

boost::optional<ProcessInfo> FindProcess(Monitor& monitor, std::uint64_t processId)
{
    auto process = monitor.ProcessInfoCollection().FindProcessInfo(InternalProcessId(processId), nullptr);
    // An ended process is returned as cached, without asking the driver.
    if (process && process->running) {
        DescribeAgain(monitor, *process);
    }
    return process;
}

void DescribeAgain(Monitor& monitor, ProcessInfo& process)
{
    const std::uint64_t processId = process.internalId.Value();
    const int ask = monitor.Undescribed().TakeAsk(processId);
    // Zero means that no ask is due. Otherwise this is the number of the repeated ask; the log
    // lines add one, so the first repeat is written as ask 2.
    if (ask == 0) {
        return;
    }
    std::uint32_t answer = 0;
    auto described = Monitor::LookupProcessInformation(monitor.Api(), processId, monitor.CommandLineParser(), &answer);
    if (described) {
        // The entry is dropped even when the collection does not take the description; in that
        // case the caller's record stays unchanged and no line is written.
        monitor.Undescribed().Forget(processId);
        if (monitor.ProcessInfoCollection().DescribeProcess(*described)) {
            process = std::move(*described);
            LOG_INFO << "[driver] Process " << LongRecord(process) << " is described now, at the service's ask "
                     << ask + 1 << " for its process info";
        }
        return;
    }
    // The error code tells an ended process from a query that merely failed. The caller's copy is
    // marked as well, because changing the collection does not reach it.
    if (Platform::NoSuchProcess(answer)) {
        monitor.Undescribed().Forget(processId);
        monitor.ProcessInfoCollection().MarkProcessStopped(process.internalId);
        process.running = false;
        LOG_WARNING << "[driver] Process " << process
                    << ", kept as running as its process info could not be retrieved, has ended: the driver knows "
                       "no such process now";
        return;
    }
    // Failures at lower ask numbers write no line, so repeated notices do not fill the log.
    if (ask == UndescribedProcesses::MaxAsks) {
        LOG_WARNING << "[driver] The process info of process " << process << " could not be retrieved at "
                    << ask + 1 << " asks: it stays known by the driver's id and its pid, and is not asked again";
    }
}

// Guarded calls this from its catch handlers inside a noexcept function, where an exception from
// logging would end the program; it is swallowed here so that the restore step still runs.
void LogCallbackFailure(const char* callback, const char* what) noexcept
{
    try {
        LOG_ERROR << "[driver] " << callback << " failed: " << what;
    } catch (...) {
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows::CallbackSupport
