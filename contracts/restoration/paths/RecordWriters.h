#pragma once

// Short log forms of process and connection records for the lines of the heuristics, the driver
// monitor and the process suspender.
//
//   WriteProcessWithHash(stream, process) << " within " << 5000 << " milliseconds";
//   // [4711 (internal), 2280 (system-wide), "C:\x\a.exe", 0A1B...(40 digits)] within 5000 milliseconds
//   WriteConnectionBrief(stream, connection);   // [17, S-1-5-18]
//   LOG_WARNING << "Failed to terminate process " << WithHash(process);    // the same in a log line
//
// WriteProcessWithHash is the ordinary form of a process record (common/identity/ProcessInfo.h)
// with the image hash added as 40 upper-case hexadecimal digits; a record without a hash gets
// no digits. Both leave the stream in decimal, lower case, with a blank as fill character, so
// that numbers written after them come out in decimal. Header-only: any subsystem may write
// these forms without linking the restoration library.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"
#include "common/windows/QuotedUtf8.h"

#include <iomanip>
#include <ios>
#include <ostream>

namespace Morvane::Dravik::Tervalis {

inline std::ostream& WriteProcessWithHash(std::ostream& stream, const ProcessInfo& process)
{
    stream << std::dec << "[" << process.internalId << ", " << process.systemWideId << ", "
           << Common::Windows::QuotedForLog(process.imagePath) << (process.imageDeleted ? " (deleted), " : ", ");
    stream << std::hex << std::uppercase << std::setfill('0');
    for (const std::uint8_t byte : process.imageHash) {
        stream << std::setw(2) << static_cast<unsigned>(byte);
    }
    stream << std::dec << std::nouppercase << std::setfill(' ');
    return stream << "]";
}

// "[" connection id ", " SID "]"; control characters in the SID are escaped.
inline std::ostream& WriteConnectionBrief(std::ostream& stream, const ConnectionInfo& connection)
{
    return stream << "[" << std::dec << connection.connectionId << ", "
                  << Common::Windows::EscapedUtf8(connection.sid) << "]";
}

// The two forms as values that a log line can stream.
struct ProcessWithHash {
    const ProcessInfo& process;
};
struct ConnectionBrief {
    const ConnectionInfo& connection;
};
inline ProcessWithHash WithHash(const ProcessInfo& process)
{
    return {process};
}
inline ConnectionBrief Brief(const ConnectionInfo& connection)
{
    return {connection};
}
inline std::ostream& operator<<(std::ostream& stream, const ProcessWithHash& form)
{
    return WriteProcessWithHash(stream, form.process);
}
inline std::ostream& operator<<(std::ostream& stream, const ConnectionBrief& form)
{
    return WriteConnectionBrief(stream, form.connection);
}

}  // namespace Morvane::Dravik::Tervalis
