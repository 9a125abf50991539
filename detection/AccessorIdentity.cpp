/*
 * Writes the bracketed identity of an accessor to a stream: for a process both ids, the quoted
 * image path and the image hash, for a connection its id and SID.
 */
#include "detection/AccessorIdentity.h"

#include "common/crypto/CryptoHash.h"
#include "common/windows/QuotedUtf8.h"

#include <iomanip>
#include <ios>

namespace Morvane::Dravik::Tervalis::Detection {

std::ostream& FormatIdPair(std::ostream& stream, const ProcessInfo& process)
{
    stream << "[" << std::dec << process.internalId << ", " << process.systemWideId << ", "
           << Common::Windows::QuotedForLog(process.imagePath) << ", ";
    Common::WriteHashHex(stream, process.imageHash);
    // Sets the usual number format again, so that the formatting of the hash does not carry over
    // into what the caller writes next.
    return stream << std::dec << std::nouppercase << std::setfill(' ') << "]";
}

std::ostream& FormatIdPair(std::ostream& stream, const ConnectionInfo& connection)
{
    return stream << "[" << std::dec << connection.connectionId << ", " << Common::Windows::EscapedUtf8(connection.sid)
                  << "]";
}

}  // namespace Morvane::Dravik::Tervalis::Detection
