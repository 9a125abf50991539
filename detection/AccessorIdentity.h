#pragma once

// The identity form of an accessor, written after "found suspected malware: ":
//
//   FormatIdPair(stream, process);      // [4711 (internal), 2280 (system-wide), "C:\x.exe", A9993E36...]
//   FormatIdPair(stream, connection);   // [17, S-1-5-18]
//   LOG_WARNING << "found suspected malware: " << IdPair(process);
//
// A process's image hash is written as 40 upper-case hexadecimal digits (nothing when the record
// has none); the path is quoted for the log. The stream is left in decimal.

#include "common/identity/ConnectionInfo.h"
#include "common/identity/ProcessInfo.h"

#include <ostream>

namespace Morvane::Dravik::Tervalis::Detection {

std::ostream& FormatIdPair(std::ostream& stream, const ProcessInfo& process);
std::ostream& FormatIdPair(std::ostream& stream, const ConnectionInfo& connection);

// The identity form as a stream item: LOG_WARNING << "found: " << IdPair(accessor);
template <class Accessor>
struct IdPairOf {
    const Accessor& accessor;
};
template <class Accessor>
IdPairOf<Accessor> IdPair(const Accessor& accessor)
{
    return {accessor};
}
template <class Accessor>
std::ostream& operator<<(std::ostream& stream, IdPairOf<Accessor> item)
{
    return FormatIdPair(stream, item.accessor);
}

}  // namespace Morvane::Dravik::Tervalis::Detection
