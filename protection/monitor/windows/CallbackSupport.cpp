#include "protection/monitor/windows/CallbackSupport.h"

#include "common/logging/Logger.h"
#include "common/windows/QuotedUtf8.h"
#include "platform/text/TextConversion.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace Morvane::Dravik::Tervalis::Protection::Windows::CallbackSupport {

std::wstring Text(const char16_t* text)
{
    return text == nullptr ? std::wstring() : Platform::Text::Utf16ToWide(std::u16string_view(text));
}

FileEventData Bytes(const VardenoDataRange* range)
{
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
    return stream << "Process " << Announced{refused.process} << " <" << HashText(refused.process) << "> ";
}

boost::optional<ProcessInfo> FindProcess(Monitor& monitor, std::uint64_t processId)
{
    return monitor.ProcessInfoCollection().FindProcessInfo(InternalProcessId(processId), nullptr);
}

bool IsServiceProcess(const ProcessInfo& process) noexcept
{
    return process.systemWideId.Value() == static_cast<std::uint32_t>(::getpid());
}

void LogCallbackFailure(const char* callback, const char* what) noexcept
{
    try {
        LOG_ERROR << "[driver] " << callback << " failed: " << what;
    } catch (...) {
    }
}

}  // namespace Morvane::Dravik::Tervalis::Protection::Windows::CallbackSupport
